/*
 * Keeps a chain of blocks as one JSON array file, with copies derived from it: a SQLite index, a
 * compact text, and in memory the places of the blocks, the balances and the latest blocks.
 * Start-up takes the stored copies over when they agree with the chain file and otherwise rebuilds
 * them by streaming it. A change goes to the chain file first, then to memory, then to the compact
 * text and the index; if these last two fail, they are rebuilt. Internal steps such as
 * change_chain expect the caller to hold chain_lock. Snapshots read the compact text without that
 * lock and learn from recorded cuts whether their bytes still count.
 */
#include "ledger/blockchain.h"

#include "json/array_stream.h"
#include "json/file.h"
#include "json/reader.h"
#include "json/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <tuple>
#include <unordered_set>

namespace vrax::ledger {

namespace fs = std::filesystem;

namespace {

// Blocks kept in memory at the tip: the retarget's window and the routes'
// recent reads, with room to spare.
constexpr std::size_t kRecentBlocks = 64;
// The chain file is read in pieces of this size when it is indexed.
constexpr std::size_t kReadPiece = 1 << 20;
// Blocks indexed per SQLite transaction during a rebuild.
constexpr std::size_t kRebuildBatch = 20000;
// Above this size a chain file that fails to parse is not parsed whole again
// just to name the line of the fault.
constexpr std::uint64_t kWholeParseForMessage = 64 << 20;
// chain_compact_text keeps the text of a chain up to this size for the next call.
constexpr std::size_t kSmallChainText = 1 << 20;

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Only a parse error becomes a LoadError that names the file; whatever read_file throws passes
// through unchanged.
json::Value read_json_file(const fs::path& path, const char* what) {
    std::string text = json::read_file(path);
    try {
        return json::parse(text);
    } catch (const json::ParseError& e) {
        throw LoadError(std::string(what) + " " + path.string() +
                        " is not valid JSON: " + e.what());
    }
}

// A mempool file that is JSON but no array is moved aside under a name with
// the time, so that the next save cannot destroy what it held; the mempool
// then starts empty.
json::Array read_mempool_file(const fs::path& path) {
    // Text that is not JSON at all throws here, before anything is moved, so such a file stays
    // where it is.
    json::Value v = read_json_file(path, "mempool file");
    if (json::Array* a = v.if_array()) {
        return std::move(*a);
    }
    const std::string stamp = paths::utc_file_stamp();
    fs::path aside;
    std::error_code ec;
    // The first name tried has no number, the next ones end in -1, -2 and so on before
    // ".not-array", so a file set aside in the same second is not overwritten. An error makes
    // exists return false, which ends the loop and leaves the rename to report the trouble.
    for (int n = 0;; ++n) {
        aside = path;
        aside += std::string(".") + stamp + (n == 0 ? "" : "-" + std::to_string(n)) + ".not-array";
        if (!fs::exists(aside, ec)) {
            break;
        }
    }
    fs::rename(path, aside, ec);
    // A successful rename clears ec, so an error left over from exists does not count here.
    if (ec) {
        throw std::runtime_error(
            "mempool file " + path.string() +
            " does not hold a JSON array and cannot be moved aside: " + ec.message());
    }
    std::printf(
        "\u26a0\ufe0f mempool file %s does not hold a JSON array; kept as %s, the mempool "
        "starts empty\n",
        path.string().c_str(), aside.string().c_str());
    std::fflush(stdout);
    return {};
}

// balance += sign * amount, exactly for integers, in doubles once a double
// is involved.
void add_amount(json::Value& balance, const json::Value& amount, int sign) {
    if (balance.is_integer() && amount.is_integer()) {
        balance = sign > 0 ? balance.as_integer() + amount.as_integer()
                           : balance.as_integer() - amount.as_integer();
        return;
    }
    // A double in the balance stays there: 5 plus 0.5 gives 5.5, and from then on integer amounts
    // for that address take this path too.
    auto as_double = [](const json::Value& v) {
        return v.is_integer() ? v.as_integer().to_double() : v.as_double();
    };
    balance = as_double(balance) + sign * as_double(amount);
}

// The pointer returned leads into the block and is good only while the block lives. Null stands
// for a missing member as well as for one that is not an array, and callers treat both as a block
// without transactions.
const json::Array* transactions_of(const json::Value& block) {
    const json::Value* txs = block.find("transactions");
    return txs != nullptr && txs->is_array() ? &txs->as_array() : nullptr;
}

// What a transaction does to the balances: only well-formed ones count; a
// chain taken over whole or written elsewhere may hold others, skipped.
struct Movement {
    // The three pointers borrow from the transaction, so a Movement must not outlive it.
    const std::string* sender = nullptr;  // null for a coinbase
    const std::string* recipient = nullptr;
    const json::Value* amount = nullptr;
};

std::optional<Movement> movement_of(const json::Value& tx) {
    const json::Value* sender = tx.find("sender");
    const json::Value* recipient = tx.find("recipient");
    const json::Value* amount = tx.find("amount");
    if (sender == nullptr || recipient == nullptr || amount == nullptr || !sender->is_string() ||
        !recipient->is_string() || !amount->is_number()) {
        return std::nullopt;
    }
    Movement m;
    // A coinbase creates its amount: with a null sender, no balance is debited and only the
    // recipient is credited.
    m.sender = sender->as_string() == "coinbase" ? nullptr : &sender->as_string();
    m.recipient = &recipient->as_string();
    m.amount = amount;
    return m;
}

// Applies (sign +1) or takes back (sign -1) the block's movements. `touched`
// collects the addresses changed. False when a double took part: taking back
// in doubles is not exact, so the caller recomputes from the chain instead.
bool apply_block(std::map<std::string, json::Value>& balances, const json::Value& block, int sign,
                 std::vector<std::string>* touched) {
    const json::Array* txs = transactions_of(block);
    if (txs == nullptr) {
        return true;
    }
    bool exact = true;
    auto move = [&](const std::string& address, const json::Value& amount, int s) {
        // An address met for the first time starts at the integer 0. When a block is taken back
        // the entry stays, possibly at 0 again, and is not erased.
        json::Value& b = balances.try_emplace(address, 0).first->second;
        // Checked before the addition, while it still shows whether the old balance or the amount
        // was a double.
        if (!b.is_integer() || !amount.is_integer()) {
            exact = false;
        }
        add_amount(b, amount, s);
        if (touched != nullptr) {
            touched->push_back(address);
        }
    };
    if (sign > 0) {
        for (const json::Value& tx : *txs) {
            if (auto m = movement_of(tx)) {
                if (m->sender != nullptr) {
                    move(*m->sender, *m->amount, -1);
                }
                move(*m->recipient, *m->amount, +1);
            }
        }
    } else {
        // Taking back mirrors the forward order: the last transaction first, and within it the
        // recipient before the sender.
        for (auto it = txs->rbegin(); it != txs->rend(); ++it) {
            if (auto m = movement_of(*it)) {
                move(*m->recipient, *m->amount, -1);
                if (m->sender != nullptr) {
                    move(*m->sender, *m->amount, +1);
                }
            }
        }
    }
    return exact;
}

// The block's "index" member as file text when it is not the integer equal
// to its height ("" for a missing member), else nullopt.
std::optional<std::string> irregular_index(const json::Value& block, std::size_t height) {
    const json::Value* index = block.find("index");
    if (index == nullptr) {
        return std::string();
    }
    // At height 5 only the integer 5 is regular; 5.0 or the string "5" is returned as text and
    // kept in the list of exceptions. JSON text has at least one character, so the empty string
    // can stand for a missing member without confusion.
    if (index->is_integer() && index->as_integer() == json::Integer(static_cast<std::int64_t>(height))) {
        return std::nullopt;
    }
    return json::to_text(*index, json::Style::File);
}

// The inverse of irregular_index: the empty string gives back a default Value, other text is
// parsed.
json::Value irregular_value(const std::string& text) {
    return text.empty() ? json::Value() : json::parse(text);
}

// The text is compared with the tip hash stored in the index to tell whether the index belongs to
// this chain. A block without the member gives the empty string, so both sides must come from this
// function.
std::string hash_file_text(const json::Value& block) {
    const json::Value* h = block.find("hash");
    return h != nullptr ? json::to_text(*h, json::Style::File) : std::string();
}

// The index rows of one block: signatures and addresses of its payments.
void index_rows(ChainIndex& index, const json::Value& block, std::size_t height, bool add) {
    const json::Array* txs = transactions_of(block);
    if (txs == nullptr) {
        return;
    }
    for (std::size_t p = 0; p < txs->size(); ++p) {
        const json::Value& tx = (*txs)[p];
        const auto pos = static_cast<std::uint32_t>(p);
        if (const std::string* sig = SignatureIndex::signature_of(tx)) {
            // The row is keyed by a 64-bit fingerprint, which two signatures may share. Readers
            // therefore fetch the transaction and compare the full key, as chain_signature_count
            // does.
            const std::int64_t key = fingerprint(signature_key(*sig));
            add ? index.put_signature(key, height, pos) : index.delete_signature(key, height, pos);
        }
        const json::Value* sender = tx.find("sender");
        const json::Value* recipient = tx.find("recipient");
        const std::string* s = sender != nullptr ? sender->if_string() : nullptr;
        const std::string* r = recipient != nullptr ? recipient->if_string() : nullptr;
        for (const std::string* a : {s, r}) {
            // A payment from an address to itself gets one row: the sender's turn comes first and
            // the recipient is then skipped as equal. Without this the same key, height and
            // position would be put twice.
            if (a == nullptr || (a == r && s != nullptr && *s == *r)) {
                continue;
            }
            const std::int64_t key = fingerprint(*a);
            add ? index.put_address(key, height, pos) : index.delete_address(key, height, pos);
        }
    }
}

// The rows index_rows would add, gathered so that a rebuild can insert them
// in key order (inserts in random order into a table larger than SQLite's
// cache cost a page read each).
struct Rows {
    // The key comes first in the tuple, so the plain tuple order is the key order that the
    // insertion needs, with height and position deciding between equal keys.
    std::vector<std::tuple<std::int64_t, std::uint64_t, std::uint32_t>> signatures;
    std::vector<std::tuple<std::int64_t, std::uint64_t, std::uint32_t>> addresses;

    // Must yield the same rows as index_rows does. When change_chain later takes a block off, it
    // deletes through index_rows what a rebuild inserted from here.
    void gather(const json::Value& block, std::size_t height) {
        const json::Array* txs = transactions_of(block);
        if (txs == nullptr) {
            return;
        }
        for (std::size_t p = 0; p < txs->size(); ++p) {
            const json::Value& tx = (*txs)[p];
            const auto pos = static_cast<std::uint32_t>(p);
            if (const std::string* sig = SignatureIndex::signature_of(tx)) {
                signatures.emplace_back(fingerprint(signature_key(*sig)), height, pos);
            }
            const json::Value* sender = tx.find("sender");
            const json::Value* recipient = tx.find("recipient");
            const std::string* s = sender != nullptr ? sender->if_string() : nullptr;
            const std::string* r = recipient != nullptr ? recipient->if_string() : nullptr;
            for (const std::string* a : {s, r}) {
                if (a == nullptr || (a == r && s != nullptr && *s == *r)) {
                    continue;
                }
                addresses.emplace_back(fingerprint(*a), height, pos);
            }
        }
    }

    void insert_sorted(ChainIndex& index) {
        std::sort(signatures.begin(), signatures.end());
        std::sort(addresses.begin(), addresses.end());
        for (const auto& [key, height, pos] : signatures) {
            index.put_signature(key, height, pos);
        }
        for (const auto& [key, height, pos] : addresses) {
            index.put_address(key, height, pos);
        }
        // Clearing keeps the vectors' memory for the next batch, so a long rebuild does not
        // allocate it afresh.
        signatures.clear();
        addresses.clear();
    }
};

int open_file(const fs::path& path, int flags) {
    // O_CLOEXEC keeps the descriptor out of programs this process may start. The mode 0644 matters
    // only when the flags contain O_CREAT.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    return fd;
}

// The last owner closes the descriptor. A snapshot can thus go on reading a file that the ledger
// has already replaced by another.
std::shared_ptr<const int> shared_fd(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
}

// pwrite may take fewer bytes than offered, so the loop goes on with the rest. It does not use the
// descriptor's own position, which lets readers use the same descriptor at other offsets.
void write_all_at(int fd, std::string_view bytes, std::uint64_t offset, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

// Returns 0 both at the end of the file and on an error, and may return fewer bytes than asked
// for. Callers compare the count with what they need or call again.
std::size_t read_some_at(int fd, char* out, std::size_t length, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
}

// A failed fstat gives 0, which cannot equal the size of a compact copy that holds a block, so
// open_indexes then refuses the copy.
std::uint64_t size_of(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

}  // namespace

// The compact copy of the chain ("index/chain-compact.json": the /api/chain
// text without its line feed), shared between the ledger and its snapshots.
// The ledger writes it under chain_lock; `lock` guards the pointer to the
// open file and the record of cuts, which readers consult.
struct ChainSnapshot::Shared {
    fs::path path;
    std::mutex lock;
    std::shared_ptr<const int> fd;  // null while there is no copy
    // Rises with each recorded cut and each new file. A snapshot remembers the value it was taken
    // at, and cuts with a higher number came after it.
    std::uint64_t epoch = 0;
    // (epoch, offset) of each cut back in place, the latest last; bounded.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> cuts;
    std::uint64_t oldest_epoch = 0;  // cuts before this one are forgotten

    // Hands out a share in the descriptor, so it stays open for the caller even if swap_in
    // replaces it a moment later.
    std::shared_ptr<const int> current() {
        std::lock_guard l(lock);
        return fd;
    }
    // Records a cut back to `offset` before the file is changed there.
    void record_cut(std::uint64_t offset) {
        std::lock_guard l(lock);
        ++epoch;
        cuts.emplace_back(epoch, offset);
        // At the 257th entry the oldest is dropped and its epoch kept as the limit. If that was
        // epoch 1, a snapshot from epoch 0 is from now on reported as cut, while one from epoch 1
        // was taken after that cut and is not affected by it.
        if (cuts.size() > 256) {
            oldest_epoch = cuts.front().first;
            cuts.pop_front();
        }
    }
    // Whether bytes below `end` may have changed since `since`.
    bool cut_below(std::uint64_t since, std::uint64_t end) {
        std::lock_guard l(lock);
        if (since < oldest_epoch) {
            return true;
        }
        for (const auto& [e, offset] : cuts) {
            // A snapshot of 500 bytes from epoch 3 is hit by the cut (4, 400), but not by (4,
            // 500), which leaves its bytes alone, nor by (3, 400), which it already includes.
            if (e > since && offset < end) {
                return true;
            }
        }
        return false;
    }
    std::uint64_t current_epoch() {
        std::lock_guard l(lock);
        return epoch;
    }
    void swap_in(std::shared_ptr<const int> opened) {
        std::lock_guard l(lock);
        // Once the snapshots that hold the old descriptor are gone, it closes by itself.
        fd = std::move(opened);
        ++epoch;  // a new file: old snapshots keep the old one open
    }
};

// body_size ends with the last block and leaves out the closing bracket. In the file that byte
// turns into a comma as soon as a block is appended.
ChainSnapshot::ChainSnapshot(std::shared_ptr<Shared> shared, std::shared_ptr<const int> fd,
                             std::uint64_t body_size, std::uint64_t epoch)
    : shared_(std::move(shared)), fd_(std::move(fd)), body_size_(body_size), epoch_(epoch) {}

std::string_view ChainSnapshot::read(std::size_t offset, std::size_t max) {
    // With a body of 100 bytes, offsets 0 to 99 come from the file, offset 100 gives the bracket
    // made up here, and larger offsets give an empty view.
    if (offset >= body_size_) {
        return offset == body_size_ ? std::string_view("]") : std::string_view();
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(max, body_size_ - offset));
    // The view returned points into this buffer and is good until the next call of read. It may be
    // shorter than max.
    buffer_.resize(want);
    const std::size_t got = fd_ ? read_some_at(*fd_, buffer_.data(), want, offset) : 0;
    // Read first, then look: a cut recorded after this look began after the
    // read, so the bytes read were the snapshot's.
    if (got == 0 || shared_->cut_below(epoch_, body_size_)) {
        // An empty view inside the body means that the snapshot can no longer be read; the caller
        // drops what it has gathered and takes a new snapshot, as chain_compact_text does.
        return {};
    }
    return std::string_view(buffer_.data(), got);
}

// The object exists only once the chain has been loaded; a failure in load leaves the constructor
// as an exception. A thread count of 0 is raised to 1.
Blockchain::Blockchain(fs::path data_dir, unsigned mining_threads)
    : chain_file_(data_dir / "chain.json"),
      mempool_file_(data_dir / "mempool.json"),
      index_dir_(data_dir / "index"),
      mining_threads_(mining_threads == 0 ? 1 : mining_threads) {
    // No other thread can see the ledger yet, but the internal operations
    // expect the hold their callers take.
    std::lock_guard lock(chain_lock);
    load();
}

Blockchain::~Blockchain() {
    // An exception must not leave a destructor, so a failure to close the journal ends here.
    try {
        std::lock_guard lock(chain_lock);
        if (store_) {
            store_->close_journal();
        }
    } catch (const std::exception&) {
        // The journal stays; the next start reads it.
    }
}

// The timestamp is the one member that varies between genesis blocks. is_genesis_block relies on
// this: it compares a block with one built here, so a change of members here also changes what it
// accepts.
Block make_genesis_block(std::int64_t timestamp) {
    json::Object b;
    b.append_unique("index", 0);
    b.append_unique("timestamp", json::Integer(timestamp));
    b.append_unique("transactions", json::Array{});
    b.append_unique("previous_hash", std::string(64, '0'));
    b.append_unique("nonce", 0);
    b.append_unique("hash", std::string(64, '0'));
    b.append_unique("difficulty", std::string(DIFFICULTY_TARGET));
    return b;
}

bool is_genesis_block(const Block& block) {
    const json::Value* timestamp = block.find("timestamp");
    if (timestamp == nullptr || !timestamp->is_integer()) {
        return false;
    }
    // Equality ignores member order but not extra or missing members; it also
    // takes 0.0 for 0, which the integer checks below rule out.
    Block expected = make_genesis_block(0);
    // The block's own time is copied in, so that the comparison turns on the other members alone.
    expected.as_object().set("timestamp", *timestamp);
    // The equality has to come first: it proves that both members are there, and only then may the
    // pointers from find be followed.
    return block == expected && block.find("index")->is_integer() &&
           block.find("nonce")->is_integer();
}

Block Blockchain::genesis_block() const {
    return make_genesis_block(now_seconds());
}

void Blockchain::load() {
    std::error_code ec;
    // The store opens before the indexes, because open_indexes measures them by the size and the
    // text that the store reports.
    store_ = std::make_unique<ChainStore>(chain_file_, mempool_file_);
    rolled_back_at_start_ = store_->rolled_back();
    fs::create_directories(index_dir_, ec);
    if (ec) {
        throw std::runtime_error("cannot create " + index_dir_.string() + ": " + ec.message());
    }
    index_ = std::make_unique<ChainIndex>(index_dir_ / "chain.sqlite");
    compact_ = std::make_shared<ChainSnapshot::Shared>();
    compact_->path = index_dir_ / "chain-compact.json";
    if (fs::exists(compact_->path, ec)) {
        // Opened for writing too, since change_chain appends through this same descriptor. With no
        // such file the pointer stays null, and open_indexes then asks for a rebuild.
        compact_->fd = shared_fd(open_file(compact_->path, O_RDWR));
    }

    if (!store_->exists()) {
        const Block genesis = genesis_block();
        // The brackets are put around the block by hand, in the form that later appends keep up:
        // blocks parted by a comma and a space, with nothing outside the brackets.
        store_->replace("[" + json::to_text(genesis, json::Style::File) + "]");
        // Writes the mempool held now as well, so a mempool file left without
        // its chain is emptied before it is read below.
        save_mempool();
    }
    if (!open_indexes()) {
        rebuild_indexes();
        reindexed_at_start_ = true;
    }
    // The mempool comes last because load_mempool drops entries that the chain already carries,
    // and for this it needs the index and the block places.
    load_mempool();
}

// Ties the stored copies to the chain file by lengths, sizes, the closing bracket, the tip's hash
// and the last compact block. Older blocks are not parsed, which makes this far cheaper than a
// rebuild. False leaves the work to rebuild_indexes.
bool Blockchain::open_indexes() {
    try {
        const std::optional<IndexMeta> meta = index_->meta();
        // A length of 0 is refused as well, since the code below takes the last place from the
        // list.
        if (!meta || meta->length == 0 || meta->chain_size != store_->size()) {
            return false;
        }
        std::vector<BlockPlace> places = index_->places();
        if (places.size() != meta->length) {
            return false;
        }
        const BlockPlace& last = places.back();
        // If the last block starts at 1001 and has 200 bytes, the bracket must sit at offset 1201
        // and the file must have 1202 bytes.
        if (last.offset + last.size + 1 != meta->chain_size ||
            store_->read(last.offset + last.size, 1) != "]") {
            return false;
        }
        const std::optional<json::Value> tip =
            json::try_parse(store_->read(last.offset, last.size));
        if (!tip || hash_file_text(*tip) != meta->tip_hash) {
            return false;
        }
        // The compact copy: its size, and its last block as the tip gives it.
        const std::shared_ptr<const int> fd = compact_->current();
        if (!fd || size_of(*fd) != meta->compact_size ||
            last.compact_offset + last.compact_size + 1 != meta->compact_size) {
            return false;
        }
        // One byte more than the block, so that the closing bracket is compared along with it.
        std::string tail(last.compact_size + 1, '\0');
        if (read_some_at(*fd, tail.data(), tail.size(), last.compact_offset) != tail.size() ||
            tail != json::to_text(*tip, json::Style::Compact) + "]") {
            return false;
        }
        std::map<std::string, json::Value> balances = index_->balances();
        std::vector<std::pair<std::size_t, json::Value>> irregular;
        for (auto& [height, text] : index_->irregular_indexes()) {
            irregular.emplace_back(static_cast<std::size_t>(height), irregular_value(text));
        }
        // places_ is set before the recent blocks are read by their places; should one of those
        // reads or parses fail, the handler below empties it again.
        places_ = std::move(places);
        std::deque<Block> recent;
        // With 100 blocks this gives 36: the loop reads blocks 36 to 98, and the tip, parsed above
        // already, makes the 64th.
        const std::size_t first = places_.size() > kRecentBlocks ? places_.size() - kRecentBlocks : 0;
        for (std::size_t h = first; h + 1 < places_.size(); ++h) {
            recent.push_back(json::parse(store_->read(places_[h].offset, places_[h].size)));
        }
        recent.push_back(*tip);
        recent_ = std::move(recent);
        balances_ = std::move(balances);
        irregular_ = std::move(irregular);
        return true;
    } catch (const std::exception&) {
        // An exception means only that the stored copies cannot be used, so it is not passed on;
        // load rebuilds them.
        places_.clear();
        return false;
    }
}

// Reads the chain file once from front to back and gathers the results in local variables and a
// temporary file. The members are replaced after the last commit, so an exception leaves them as
// they were. A file in another text form is rewritten on the way, and the places noted are those
// in the rewritten file.
void Blockchain::rebuild_indexes() {
    const std::uint64_t file_size = store_->size();
    const fs::path compact_temp = compact_->path.string() + ".tmp";
    const int compact_fd = open_file(compact_temp, O_RDWR | O_CREAT | O_TRUNC);
    auto compact_file = shared_fd(compact_fd);
    std::string compact_out = "[";
    std::uint64_t compact_written = 0;
    // Writes once a full piece has gathered; force writes a smaller rest too, which is needed once
    // at the end.
    auto flush_compact = [&](bool force) {
        if (compact_out.size() >= kReadPiece || (force && !compact_out.empty())) {
            write_all_at(compact_fd, compact_out, compact_written, compact_temp);
            compact_written += compact_out.size();
            compact_out.clear();
        }
    };

    std::vector<BlockPlace> places;
    std::deque<Block> recent;
    std::vector<std::pair<std::size_t, json::Value>> irregular;
    std::map<std::string, json::Value> balances;
    bool canonical = true;
    // Counts offsets as they are in the ledger's own text form, whatever spacing the file has now.
    // The first block starts at 1, after the bracket.
    std::uint64_t expected_offset = 1;  // where the next block starts in the file's own form
    std::uint64_t compact_offset = 1;
    Work work = 0;
    std::string fault;

    Rows rows;
    index_->clear();
    // Bulk mode covers the block rows and is switched off before the meta record, on whose word
    // open_indexes accepts the index.
    index_->set_bulk(true);
    index_->begin();
    try {
        json::ArrayStream stream;
        auto on_block = [&](std::string_view text) {
            const std::size_t height = places.size();
            json::Value block;
            try {
                block = json::parse(text);
            } catch (const json::ParseError& e) {
                fault = "block " + std::to_string(height) + " is not valid JSON at byte offset " +
                        std::to_string(expected_offset + e.offset()) + ": " + e.message();
                return false;
            }
            const std::string file_text = json::to_text(block, json::Style::File);
            // A single block whose text differs is enough to have the whole file rewritten below.
            if (file_text != text) {
                canonical = false;
            }
            const std::string compact_text = json::to_text(block, json::Style::Compact);
            BlockPlace place;
            place.offset = expected_offset;
            // The size is that of the text as this program writes it, not as it was read, because
            // the place has to fit the file after a rewrite.
            place.size = static_cast<std::uint32_t>(file_text.size());
            place.compact_offset = compact_offset;
            place.compact_size = static_cast<std::uint32_t>(compact_text.size());
            // Work adds up along the chain and leaves the genesis block out: if each later block
            // counts 16, heights 0, 1 and 2 get 0, 16 and 32. StagedChain::add counts the same
            // way, so that totals can be compared.
            if (height > 0) {
                work = add_work(work, block_work(block));
            }
            place.work = work;
            if (height > 0) {
                compact_out += ',';
            }
            compact_out += compact_text;
            flush_compact(false);
            // The 2 is the comma and space between blocks: a block of 200 bytes at offset 1 puts
            // the next at 203. The compact text has only a comma, so there a block of 180 bytes at
            // offset 1 is followed by one at 182.
            expected_offset += file_text.size() + 2;
            compact_offset += compact_text.size() + 1;

            index_->put_block(height, place, block.find("hash"), irregular_index(block, height));
            if (auto irr = irregular_index(block, height)) {
                irregular.emplace_back(height, irregular_value(*irr));
            }
            rows.gather(block, height);
            apply_block(balances, block, +1, nullptr);
            places.push_back(place);
            // The block is moved away here, so whatever needs its content has to come before this
            // line.
            recent.push_back(std::move(block));
            if (recent.size() > kRecentBlocks) {
                recent.pop_front();
            }
            // Commits from time to time, so that neither the transaction nor the gathered rows
            // grow with the chain. A later rollback does not undo these batches, but without the
            // meta record written at the end they are not taken for a finished index.
            if (places.size() % kRebuildBatch == 0) {
                rows.insert_sorted(*index_);
                index_->commit();
                index_->begin();
            }
            return true;
        };
        bool ok = true;
        std::uint64_t at = 0;
        // A piece may end in the middle of a block; the stream carries the beginning over and
        // calls on_block with whole blocks.
        while (ok && at < file_size) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, file_size - at));
            const std::string piece = store_->read(at, n);
            ok = stream.feed(piece, on_block);
            at += n;
        }
        if (ok) {
            ok = stream.finish();
        }
        if (!ok || places.empty()) {
            std::string message;
            // The message comes from the best source at hand: the fault noted for a block, else a
            // full parse for files up to 64 MiB, else the general sentence below.
            if (!fault.empty()) {
                message = "chain file " + chain_file_.string() + ": " + fault;
            } else if (file_size <= kWholeParseForMessage) {
                // Parsed whole, the reader names the line and the byte of the fault.
                try {
                    const json::Value whole = json::parse(json::read_file(chain_file_));
                    message = "chain file " + chain_file_.string() +
                              " does not hold a non-empty JSON array";
                    (void)whole;
                } catch (const json::ParseError& e) {
                    message = "chain file " + chain_file_.string() +
                              " is not valid JSON: " + e.what();
                }
            }
            if (message.empty() || (places.empty() && stream.error().empty() && ok)) {
                message = "chain file " + chain_file_.string() +
                          " does not hold a non-empty JSON array";
            }
            // Left out when a block was at fault, because that message already names a place in
            // the file.
            if (!places.empty() && fault.empty()) {
                const BlockPlace& last = places.back();
                message += " (the file ends at byte offset " + std::to_string(file_size) +
                           "; its last whole block, #" + std::to_string(places.size() - 1) +
                           ", ends at byte offset " + std::to_string(last.offset + last.size) +
                           "; no journal explains a torn end, so nothing was cut back)";
            }
            throw LoadError(message);
        }
        // After the last block expected_offset has a separator too many: one block of 200 bytes
        // leaves it at 203, and 203 - 2 + 1 gives 202, the size of the block with its two
        // brackets.
        if (expected_offset - 2 + 1 != file_size) {
            canonical = false;  // white space between or around the blocks
        }
        compact_out += ']';
        flush_compact(true);

        if (!canonical) {
            // Written elsewhere (other spacing or member forms): put it in
            // the form that writing the whole chain gives, once, so that
            // appends in place keep the file that form.
            const fs::path temp = chain_file_.string() + ".reindex.tmp";
            {
                // The braces around this part close the file before the store adopts it.
                const int out = open_file(temp, O_WRONLY | O_CREAT | O_TRUNC);
                auto closer = shared_fd(out);
                std::string buffer = "[";
                std::uint64_t written = 0;
                // The file is read a second time instead of keeping the texts from the first pass,
                // so a large chain need not fit in memory.
                json::ArrayStream again;
                bool first = true;
                auto rewrite = [&](std::string_view text) {
                    if (!first) {
                        buffer += ", ";
                    }
                    first = false;
                    json::write(buffer, json::parse(text), json::Style::File);
                    if (buffer.size() >= kReadPiece) {
                        write_all_at(out, buffer, written, temp);
                        written += buffer.size();
                        buffer.clear();
                    }
                    return true;
                };
                for (std::uint64_t a = 0; a < file_size;) {
                    const std::size_t n = static_cast<std::size_t>(
                        std::min<std::uint64_t>(kReadPiece, file_size - a));
                    // The result is not looked at, because the first pass took the same bytes to
                    // the end without a fault.
                    again.feed(store_->read(a, n), rewrite);
                    a += n;
                }
                buffer += ']';
                write_all_at(out, buffer, written, temp);
                // The content has to be on disk before the store puts this file in the chain's
                // place.
                if (::fsync(out) != 0) {
                    throw std::runtime_error("cannot flush " + temp.string());
                }
            }
            store_->adopt_file(temp);
        }

        rows.insert_sorted(*index_);
        // The record of the chain file goes in with the usual flushes, after
        // everything it vouches for.
        index_->commit();
        index_->set_bulk(false);
        index_->begin();
        for (const auto& [address, balance] : balances) {
            index_->put_balance(address, balance);
        }
        IndexMeta meta;
        meta.length = places.size();
        // Asked again, because adopting a rewritten file may have changed the size read at the
        // start.
        meta.chain_size = store_->size();
        // After the last block compact_offset has gone past one more byte, here the bracket, so it
        // equals the file's size: 1 + 180 + 1 = 182 for one block of 180 bytes.
        meta.compact_size = compact_offset;
        meta.tip_hash = hash_file_text(recent.back());
        index_->set_meta(meta);
        // The rename comes before the commit. If it fails, the meta record is rolled back and does
        // not vouch for a compact copy that is not in place.
        if (::rename(compact_temp.c_str(), compact_->path.c_str()) != 0) {
            throw std::runtime_error("cannot put in place " + compact_->path.string() + ": " +
                                     std::strerror(errno));
        }
        index_->commit();
    } catch (...) {
        index_->rollback();
        index_->set_bulk(false);
        std::error_code ec;
        fs::remove(compact_temp, ec);
        throw;
    }
    // The descriptor was opened under the temporary name but still refers to the same file after
    // the rename, so it need not be opened again.
    compact_->swap_in(std::move(compact_file));
    small_text_.reset();
    places_ = std::move(places);
    recent_ = std::move(recent);
    irregular_ = std::move(irregular);
    balances_ = std::move(balances);
}

// Takes the entries handed in, else those in the file; with neither, the entries already in memory
// stay.
void Blockchain::load_mempool(std::optional<json::Array> read) {
    std::error_code ec;
    if (read) {
        mempool_ = std::move(*read);
    } else if (fs::exists(mempool_file_, ec)) {
        mempool_ = read_mempool_file(mempool_file_);
    }
    // The parameter is taken by value, so the member can be passed to its own setter. What this
    // brings is a fresh set of signatures and a fresh byte count.
    set_mempool(std::move(mempool_));
    // Unsigned entries (only a file written elsewhere holds them) go when the
    // chain carries an equal one; finding those needs a pass over the chain.
    json::Array unsigned_on_chain;
    if (std::any_of(mempool_.begin(), mempool_.end(), [](const Transaction& tx) {
            return SignatureIndex::signature_of(tx) == nullptr;
        })) {
        for (std::size_t h = 0; h < length(); ++h) {
            const Block block = read_block(h);
            if (const json::Array* txs = transactions_of(block)) {
                for (const json::Value& tx : *txs) {
                    if (SignatureIndex::signature_of(tx) == nullptr) {
                        unsigned_on_chain.push_back(tx);
                    }
                }
            }
        }
    }
    // Entries with a signature are looked up in the whole chain by the index, those without are
    // compared with this list. The result goes to memory alone; the mempool file is not written
    // here.
    prune_mempool(unsigned_on_chain);
}

void Blockchain::save_mempool() {
    json::replace_file_atomically(mempool_file_, json::to_text(mempool_, json::Style::File));
}

void Blockchain::set_mempool(json::Array mempool) {
    mempool_ = std::move(mempool);
    mempool_signatures_.clear();
    // Starts with the two brackets and counts a separator of 2 bytes for each entry. Two entries
    // of 100 bytes give 206 while their text has 204, so the count is at most 2 bytes too high.
    mempool_bytes_ = 2;
    for (const Transaction& tx : mempool_) {
        mempool_signatures_.add(tx);
        mempool_bytes_ += json::to_text(tx, json::Style::File).size() + 2;
    }
}

// Leaves mempool_ alone and returns what would remain once the given transactions are in a block.
// Such an array can go to change_chain, which writes it together with the chain.
json::Array Blockchain::mempool_after(const json::Array& carried, bool* changed) const {
    std::unordered_set<std::string> keys;
    for (const json::Value& tx : carried) {
        if (const std::string* sig = SignatureIndex::signature_of(tx)) {
            // The derived key is stored, not the signature as written, so another form of the same
            // signature matches too.
            keys.insert(signature_key(*sig));
        }
    }
    json::Array kept;
    kept.reserve(mempool_.size());
    *changed = false;
    for (const Transaction& tx : mempool_) {
        bool gone = false;
        if (const std::string* sig = SignatureIndex::signature_of(tx)) {
            gone = keys.count(signature_key(*sig)) != 0;
        } else {
            gone = std::any_of(carried.begin(), carried.end(),
                               [&](const json::Value& c) { return json::same_value(tx, c); });
        }
        if (gone) {
            *changed = true;
        } else {
            kept.push_back(tx);
        }
    }
    return kept;
}

bool Blockchain::mempool_file_due(bool changed) const {
    std::error_code ec;
    // A missing file is due for writing even if no entry changed; an error while looking counts as
    // missing.
    return changed || !fs::exists(mempool_file_, ec);
}

// Returns a copy and needs h below the length. With 100 blocks and 64 of them in memory,
// first_recent is 36: block 40 is recent_[4], and block 10 is read from the file. This holds only
// while recent_ ends with the tip.
Block Blockchain::read_block(std::size_t h) const {
    const std::size_t first_recent = length() - recent_.size();
    if (h >= first_recent) {
        return recent_[h - first_recent];
    }
    const BlockPlace& p = places_[h];
    return json::parse(store_->read(p.offset, p.size));
}

// Counts how often the chain carries the signature in blocks under height `below`. The index
// offers candidates by fingerprint, and each is confirmed in the block itself, so a shared
// fingerprint does not add to the count.
std::size_t Blockchain::chain_signature_count(const std::string& key, std::size_t below) const {
    std::size_t count = 0;
    for (const auto& [height, position] : index_->signature_places(fingerprint(key))) {
        if (height >= below || height >= length()) {
            continue;
        }
        const Block block = read_block(static_cast<std::size_t>(height));
        const json::Array* txs = transactions_of(block);
        if (txs == nullptr || position >= txs->size()) {
            continue;
        }
        const std::string* sig = SignatureIndex::signature_of((*txs)[position]);
        if (sig != nullptr && signature_key(*sig) == key) {
            ++count;
        }
    }
    return count;
}

// Keeps the first `fork` blocks and puts `blocks` after them; fork equal to the length is a plain
// append. It must be at least 1, because the place of block fork - 1 is needed, so the genesis
// block stays. A null mempool leaves the mempool as it is.
void Blockchain::change_chain(std::size_t fork, const json::Array& blocks,
                              const json::Array* mempool) {
    const std::size_t old_length = length();
    // The blocks taken off, for the indexes and the balances.
    std::vector<Block> taken_off;
    // Has to happen before the file is cut, since older blocks are read from it.
    for (std::size_t h = fork; h < old_length; ++h) {
        taken_off.push_back(read_block(h));
    }

    // The chain file: cut back after block fork - 1, the new blocks after it.
    const BlockPlace& below = places_[fork - 1];
    // The first byte after the last block kept, where the old comma or bracket stands; the new
    // tail starts by writing over it.
    const std::uint64_t keep = below.offset + below.size;
    const std::uint64_t compact_keep = below.compact_offset + below.compact_size;
    std::string tail;
    std::string compact_tail;
    std::vector<BlockPlace> added;
    std::uint64_t offset = keep;
    std::uint64_t compact_offset = compact_keep;
    Work work = below.work;
    for (const Block& block : blocks) {
        tail += ", ";
        const std::size_t before = tail.size();
        json::write(tail, block, json::Style::File);
        compact_tail += ',';
        const std::size_t compact_before = compact_tail.size();
        json::write(compact_tail, block, json::Style::Compact);
        BlockPlace p;
        // With keep at 201, a new block of 150 bytes starts at 203, after the comma and space, and
        // the next separator follows at 353.
        p.offset = offset + 2;
        p.size = static_cast<std::uint32_t>(tail.size() - before);
        p.compact_offset = compact_offset + 1;
        p.compact_size = static_cast<std::uint32_t>(compact_tail.size() - compact_before);
        work = add_work(work, block_work(block));
        p.work = work;
        offset = p.offset + p.size;
        compact_offset = p.compact_offset + p.compact_size;
        added.push_back(p);
    }
    tail += ']';
    compact_tail += ']';

    std::optional<std::string> mempool_text;
    if (mempool != nullptr) {
        // The text travels in the same change as the blocks, so the mempool file and the chain
        // file move on together.
        mempool_text = json::to_text(*mempool, json::Style::File);
    }
    // The one durable step: after it the change is made, whatever follows.
    store_->change(keep, tail, mempool_text ? &*mempool_text : nullptr);

    // Memory follows the files.
    std::map<std::string, json::Value> balances = balances_;
    std::vector<std::string> touched;
    bool exact = true;
    // Blocks are taken back from the tip downwards, the reverse of the order in which they were
    // added.
    for (auto it = taken_off.rbegin(); it != taken_off.rend(); ++it) {
        // The call stands left of the && on purpose: the other way round, one inexact block would
        // keep the remaining ones from being taken back.
        exact = apply_block(balances, *it, -1, &touched) && exact;
    }
    for (const Block& block : blocks) {
        // The result is not needed: additions follow the order of the chain, so even in doubles
        // they give what a pass over the whole chain gives.
        apply_block(balances, block, +1, &touched);
    }
    places_.resize(fork);
    places_.insert(places_.end(), added.begin(), added.end());
    // With 64 blocks in memory and 3 taken off, 61 stay; with 80 taken off, none does.
    const std::size_t recent_keep =
        recent_.size() >= old_length - fork ? recent_.size() - (old_length - fork) : 0;
    recent_.resize(recent_keep);
    for (const Block& block : blocks) {
        recent_.push_back(block);
    }
    // Refill from disk when a deep reorganisation emptied the recent blocks.
    while (recent_.size() < std::min(kRecentBlocks, length())) {
        // Goes backwards from the oldest block in memory: with 22 blocks in the chain and 2 in
        // memory, the first one read is 19.
        const std::size_t h = length() - recent_.size() - 1;
        const BlockPlace& p = places_[h];
        recent_.push_front(json::parse(store_->read(p.offset, p.size)));
    }
    while (recent_.size() > kRecentBlocks) {
        recent_.pop_front();
    }
    // Exceptions at or above the fork belong to blocks taken off; the loop below notes those of
    // the new blocks.
    std::erase_if(irregular_, [&](const auto& e) { return e.first >= fork; });
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (auto irr = irregular_index(blocks[i], fork + i)) {
            irregular_.emplace_back(fork + i, irregular_value(*irr));
        }
    }
    if (mempool != nullptr) {
        mempool_ = *mempool;
    }
    chain_generation_.fetch_add(1, std::memory_order_release);
    small_text_.reset();

    // The derived copies. Should they fail, the chain file is right and the
    // indexes no longer match it: the next start rebuilds them; this process
    // rebuilds them now.
    try {
        // The balances are added up again from the first block. Addresses from both the old and
        // the new map count as touched, so an address that no longer occurs has its row deleted.
        if (!exact) {
            balances.clear();
            for (std::size_t h = 0; h < length(); ++h) {
                apply_block(balances, read_block(h), +1, nullptr);
            }
            touched.clear();
            for (const auto& [address, value] : balances_) {
                touched.push_back(address);
            }
            for (const auto& [address, value] : balances) {
                touched.push_back(address);
            }
        }
        balances_ = std::move(balances);
        const std::shared_ptr<const int> fd = compact_->current();
        if (!fd) {
            throw std::runtime_error("the compact copy of the chain is missing");
        }
        // A plain append records no cut: it changes the byte of the closing bracket and what
        // follows, and snapshots take neither from the file.
        if (fork < old_length) {
            compact_->record_cut(compact_keep);
        }
        write_all_at(*fd, compact_tail, compact_keep, compact_->path);
        // Needed when the new text is shorter than the old one, whose end would otherwise stay
        // behind the bracket.
        if (::ftruncate(*fd, static_cast<off_t>(compact_keep + compact_tail.size())) != 0) {
            throw std::runtime_error("cannot cut back " + compact_->path.string());
        }
        index_->begin();
        try {
            // The old rows go before the new ones come. A transaction at the same height and
            // position in both branches has the same row, and the other order would delete it
            // after it was put.
            for (std::size_t i = 0; i < taken_off.size(); ++i) {
                index_rows(*index_, taken_off[i], fork + i, false);
            }
            index_->delete_blocks_from(fork);
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                index_->put_block(fork + i, added[i], blocks[i].find("hash"),
                                  irregular_index(blocks[i], fork + i));
                index_rows(*index_, blocks[i], fork + i, true);
            }
            // An address may have been noted many times; sorted and without repeats, it is written
            // once.
            std::sort(touched.begin(), touched.end());
            touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
            for (const std::string& address : touched) {
                auto it = balances_.find(address);
                if (it != balances_.end()) {
                    index_->put_balance(address, it->second);
                } else {
                    index_->delete_balance(address);
                }
            }
            // The record goes into the same transaction as the rows, so sizes and tip hash are
            // stored only along with the rows that fit them.
            IndexMeta meta;
            meta.length = length();
            meta.chain_size = keep + tail.size();
            meta.compact_size = compact_keep + compact_tail.size();
            meta.tip_hash = hash_file_text(tip_block());
            index_->set_meta(meta);
            index_->commit();
        } catch (...) {
            index_->rollback();
            throw;
        }
    } catch (const std::exception& e) {
        std::printf("\u26a0\ufe0f the chain's indexes could not follow a change (%s); rebuilding "
                    "them from %s\n",
                    e.what(), chain_file_.string().c_str());
        std::fflush(stdout);
        // Starts from the chain file, which already holds the change. If this fails as well, the
        // exception leaves the method although the chain has moved on.
        rebuild_indexes();
    }
}

TxVerdict Blockchain::submit_transaction(const Transaction& tx) {
    std::lock_guard lock(chain_lock);
    // The check comes before the limits, so a transaction that fails it is refused as such even
    // when the mempool is full.
    if (!check_transaction_held(tx)) {
        return TxVerdict::refused;
    }
    // Counted as set_mempool counts it, with 2 bytes for the separator, so that the running total
    // agrees with one made afresh.
    const std::size_t bytes = json::to_text(tx, json::Style::File).size() + 2;
    if (mempool_.size() >= kMaxMempoolTransactions || mempool_bytes_ + bytes > kMaxMempoolBytes) {
        return TxVerdict::mempool_full;
    }
    mempool_.push_back(tx);
    mempool_signatures_.add(tx);
    mempool_bytes_ += bytes;
    save_mempool();
    return TxVerdict::accepted;
}

// False does not tell a refused transaction from a full mempool; submit_transaction does.
bool Blockchain::add_transaction(const Transaction& tx) {
    return submit_transaction(tx) == TxVerdict::accepted;
}

json::Value Blockchain::get_balance(const std::string& address) const {
    std::lock_guard lock(chain_lock);
    auto it = balances_.find(address);
    return it != balances_.end() ? it->second : json::Value(0);
}

// Reads and parses the whole file while holding chain_lock, so other users of the ledger wait for
// as long as that takes.
json::Array Blockchain::get_chain() const {
    std::lock_guard lock(chain_lock);
    json::Value all = json::parse(store_->read(0, static_cast<std::size_t>(store_->size())));
    return std::move(all.as_array());
}

json::Array Blockchain::get_mempool() const {
    std::lock_guard lock(chain_lock);
    return mempool_;
}

std::size_t Blockchain::chain_length() const {
    std::lock_guard lock(chain_lock);
    return length();
}

// Descriptor, length and epoch are taken under one hold of chain_lock, under which the chain
// changes, so they describe the same state. The snapshot's own lock is taken inside chain_lock.
ChainSnapshot Blockchain::chain_snapshot() const {
    std::lock_guard lock(chain_lock);
    const BlockPlace& last = places_.back();
    return ChainSnapshot(compact_, compact_->current(), last.compact_offset + last.compact_size,
                         compact_->current_epoch());
}

std::shared_ptr<const std::string> Blockchain::chain_compact_text() const {
    {
        std::lock_guard lock(chain_lock);
        if (small_text_ && small_text_generation_ == chain_generation_.load()) {
            return small_text_;
        }
    }
    // Read before the snapshot is taken. If the chain changes in between, the newer text is stored
    // under the older number and simply not reused; the other order could pass off old text as
    // current.
    const std::uint64_t generation = chain_generation_.load();
    ChainSnapshot snap = chain_snapshot();
    auto text = std::make_shared<std::string>();
    text->reserve(snap.size());
    // Runs without chain_lock, so a long read does not hold up changes to the chain.
    while (text->size() < snap.size()) {
        const std::string_view piece = snap.read(text->size(), kReadPiece);
        if (piece.empty()) {
            snap = chain_snapshot();  // cut back meanwhile: read the chain as it is now
            text->clear();
            continue;
        }
        text->append(piece);
    }
    // Texts up to 1 MiB are kept. Callers share ownership, so a text they hold survives its
    // removal from the cache.
    if (text->size() <= kSmallChainText) {
        std::lock_guard lock(chain_lock);
        small_text_ = text;
        small_text_generation_ = generation;
    }
    return text;
}

bool Blockchain::has_block_with_index(const json::Value& index) const {
    std::lock_guard lock(chain_lock);
    if (index.is_number()) {
        // A regular block's "index" is the integer equal to its height.
        std::optional<std::int64_t> k;
        // A double counts if it is whole and not negative: 7.0 gives 7, while 7.5 and NaN give
        // nothing. The bound 9e18 lies under the largest 64-bit integer, about 9.22e18, so the
        // cast is defined.
        if (const json::Integer* i = index.if_integer()) {
            k = i->to_int64();
        } else if (const double d = index.as_double();
                   d >= 0 && d < 9e18 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
            k = static_cast<std::int64_t>(d);
        }
        if (k && *k >= 0 && static_cast<std::uint64_t>(*k) < length()) {
            const auto h = static_cast<std::size_t>(*k);
            // The block at height h may carry something else as its index; then the height proves
            // nothing and the list of exceptions decides.
            const bool irregular = std::any_of(irregular_.begin(), irregular_.end(),
                                               [&](const auto& e) { return e.first == h; });
            if (!irregular && json::Value(json::Integer(*k)) == index) {
                return true;
            }
        }
    }
    return std::any_of(irregular_.begin(), irregular_.end(),
                       [&](const auto& e) { return e.second == index; });
}

// Starts a chain file in the form the ledger itself writes, so that a rebuild after adoption need
// not rewrite it.
StagedChain::StagedChain(fs::path file) : file_(std::move(file)) {
    fd_ = open_file(file_, O_WRONLY | O_CREAT | O_TRUNC);
    buffer_ = "[";
}

StagedChain::~StagedChain() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    // The flag is set by adopt_staged after the store has taken the file, not by finish. Until
    // then the file is removed when the object goes, also after an exception.
    if (!finished_) {
        std::error_code ec;
        fs::remove(file_, ec);
    }
}

void StagedChain::add(const Block& block) {
    if (blocks_ > 0) {
        buffer_ += ", ";
        // The first block is the genesis block and adds no work, as in the block places.
        work_ = add_work(work_, block_work(block));
    }
    json::write(buffer_, block, json::Style::File);
    ++blocks_;
    if (buffer_.size() >= kReadPiece) {
        flush_buffer();
    }
}

void StagedChain::flush_buffer() {
    write_all_at(fd_, buffer_, written_, file_);
    written_ += buffer_.size();
    buffer_.clear();
}

void StagedChain::finish() {
    buffer_ += ']';
    flush_buffer();
    // The content is made durable before the file can be adopted. If this throws, fd_ is still set
    // and the destructor closes it.
    if (::fsync(fd_) != 0) {
        throw std::runtime_error("cannot flush " + file_.string() + ": " + std::strerror(errno));
    }
    ::close(fd_);
    fd_ = -1;
}

std::unique_ptr<StagedChain> Blockchain::stage_chain() const {
    // ".tmp" marks it as a file that may be removed; the pid and a counter
    // keep two stagings apart.
    static std::atomic<unsigned> counter{0};
    // Gives names such as chain.json.staged.4711.0.tmp, in the chain file's own directory.
    const fs::path file = chain_file_.string() + ".staged." + std::to_string(::getpid()) + "." +
                          std::to_string(counter.fetch_add(1)) + ".tmp";
    return std::unique_ptr<StagedChain>(new StagedChain(file));
}

void Blockchain::adopt_staged(StagedChain& staged) {
    if (staged.blocks() == 0) {
        // load would refuse the file written, and the chain file would be lost.
        throw LoadError("a chain to take over needs at least one block");
    }
    std::lock_guard lock(chain_lock);
    // The mempool file is read first: one that cannot be read leaves the
    // ledger and the chain file as they were.
    std::optional<json::Array> mempool;
    std::error_code ec;
    if (fs::exists(mempool_file_, ec)) {
        mempool = read_mempool_file(mempool_file_);
    }
    const std::size_t old_length = length();
    const json::Value old_tip = recent_.empty() ? json::Value() : *tip_block().find("hash");
    staged.finish();
    store_->adopt_file(staged.file_);
    // Set only once the store has the file; from here on the destructor must leave that path
    // alone.
    staged.finished_ = true;
    rebuild_indexes();
    // Comes after the rebuild, so that the entries are checked against the new chain.
    load_mempool(std::move(mempool));
    const json::Value* new_tip = tip_block().find("hash");
    // A reload that keeps the length and the tip (a sync that found nothing
    // new) must not cut short a search whose block would still be appended.
    if (length() != old_length || !(new_tip != nullptr ? *new_tip == old_tip : old_tip.is_null())) {
        chain_generation_.fetch_add(1, std::memory_order_release);
    }
}

void Blockchain::replace_chain(const json::Array& blocks) {
    if (blocks.empty()) {
        // load would refuse the file written, and the chain file would be lost.
        throw LoadError("a chain to take over needs at least one block");
    }
    // The blocks are written out before chain_lock is taken, so the ledger stays usable until
    // adopt_staged begins.
    std::unique_ptr<StagedChain> staged = stage_chain();
    for (const Block& block : blocks) {
        staged->add(block);
    }
    adopt_staged(*staged);
}

std::optional<std::string> Blockchain::next_difficulty() const {
    std::lock_guard lock(chain_lock);
    return next_difficulty_;
}

// Drops the entries the chain already carries and tells whether there were any; saving the file is
// left to the caller. Signed entries are looked up in the whole chain, so `carried` matters only
// for those without a signature.
bool Blockchain::prune_mempool(const json::Array& carried) {
    json::Array kept;
    kept.reserve(mempool_.size());
    bool dropped = false;
    for (Transaction& tx : mempool_) {
        // A signed entry goes once the chain carries its signature in any
        // form (extra members, mirrored s): mining it again would debit the
        // sender twice and make a block every peer refuses. Equality, with
        // NaN equal to itself, covers the entries without a signature.
        bool gone = false;
        if (const std::string* sig = SignatureIndex::signature_of(tx)) {
            gone = chain_signature_count(signature_key(*sig)) > 0;
        } else {
            gone = std::any_of(carried.begin(), carried.end(),
                               [&](const json::Value& c) { return json::same_value(tx, c); });
        }
        if (gone) {
            mempool_signatures_.remove(tx);
            // The minimum keeps the unsigned count from wrapping round below zero.
            mempool_bytes_ -= std::min(mempool_bytes_,
                                       json::to_text(tx, json::Style::File).size() + 2);
            dropped = true;
        } else {
            kept.push_back(std::move(tx));
        }
    }
    mempool_ = std::move(kept);
    return dropped;
}

// One entry for each height, so positions match heights; a time that is missing or not an integer
// gives an empty entry. Blocks that are not in memory are read and parsed one by one under
// chain_lock.
std::vector<std::optional<std::int64_t>> Blockchain::block_times() const {
    std::lock_guard lock(chain_lock);
    std::vector<std::optional<std::int64_t>> out;
    out.reserve(length());
    for (std::size_t h = 0; h < length(); ++h) {
        const Block block = read_block(h);
        const json::Value* t = block.find("timestamp");
        out.push_back(t != nullptr && t->is_integer() ? t->as_integer().to_int64() : std::nullopt);
    }
    return out;
}

HistoryPage Blockchain::history(const std::string& address, std::optional<HistoryCursor> after,
                                std::size_t limit) const {
    std::lock_guard lock(chain_lock);
    HistoryPage page;
    // Without this a limit of 0 could equal the number of rows below, and the last row of an empty
    // list would be asked for.
    if (limit == 0) {
        return page;
    }
    const auto rows = index_->address_places(fingerprint(address), after, limit);
    std::optional<std::size_t> cached_height;
    Block cached;
    for (const auto& [height, position] : rows) {
        if (height >= length()) {
            continue;
        }
        // Rows of the same block that follow one another share one read and parse.
        if (cached_height != height) {
            cached = read_block(static_cast<std::size_t>(height));
            cached_height = static_cast<std::size_t>(height);
        }
        const json::Array* txs = transactions_of(cached);
        if (txs == nullptr || position >= txs->size()) {
            continue;
        }
        const json::Value& tx = (*txs)[position];
        const json::Value* sender = tx.find("sender");
        const json::Value* recipient = tx.find("recipient");
        const bool mine = (sender != nullptr && sender->is_string() &&
                           sender->as_string() == address) ||
                          (recipient != nullptr && recipient->is_string() &&
                           recipient->as_string() == address);
        if (!mine) {
            continue;  // another address with the same fingerprint
        }
        HistoryEntry e;
        const json::Value* index = cached.find("index");
        const json::Value* time = cached.find("timestamp");
        e.block = index != nullptr ? *index : json::Value();
        e.time = time != nullptr ? *time : json::Value();
        e.tx = tx;
        e.height = height;
        e.position = position;
        page.entries.push_back(std::move(e));
    }
    // A full set of rows means that more may follow. The cursor is the last row looked at, even if
    // it was skipped above, so a page can hold fewer entries than the limit and still have a next
    // one.
    if (rows.size() == limit) {
        page.next = rows.back();
    }
    return page;
}

std::string Blockchain::blocks_text(std::size_t from, std::size_t max_blocks,
                                    std::size_t max_bytes) const {
    std::lock_guard lock(chain_lock);
    if (from >= length() || max_blocks == 0) {
        return "[]";
    }
    // The compact copy holds the blocks one after the other, separated by
    // ",": one read gives the page.
    std::size_t end = from + 1;
    std::uint64_t bytes = places_[from].compact_size;
    // The size is tested before a block is added, so at least one block is returned and the last
    // may pass the limit. With max_bytes 1000 and blocks of 400, three are taken and the text has
    // 1204 bytes.
    while (end < length() && end - from < max_blocks && 1 + bytes < max_bytes) {
        bytes += 1 + places_[end].compact_size;
        ++end;
    }
    const std::shared_ptr<const int> fd = compact_->current();
    std::string out = "[";
    const std::size_t body = static_cast<std::size_t>(bytes);
    out.resize(1 + body);
    std::size_t got = 0;
    // chain_lock is held, so the file does not change during the read and no cut has to be looked
    // for. A missing file or an early end leaves got short, which throws below.
    while (fd && got < body) {
        const ssize_t n = ::pread(*fd, out.data() + 1 + got, body - got,
                                  static_cast<off_t>(places_[from].compact_offset + got));
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got != body) {
        throw std::runtime_error("cannot read the compact copy of the chain");
    }
    out += ']';
    return out;
}

}  // namespace vrax::ledger
