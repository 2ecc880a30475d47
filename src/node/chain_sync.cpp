#include "node/chain_sync.h"

#include "json/file.h"
#include "json/reader.h"
#include "ledger/chain_check.h"
#include "ledger/rules.h"
#include "net/http_client.h"
#include "net/url.h"
#include "node/block_stream.h"
#include "paths/data_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <system_error>

namespace vrax::node {

namespace fs = std::filesystem;

namespace {

// Copies the chain file to a new "{file}.{stamp}[-n].replaced". The copy is
// written whole under a temporary name and then hard-linked to its name,
// which fails rather than replace a file that is there already (another
// sync in the same second). Throws std::runtime_error.
fs::path back_up_chain_file(const fs::path& chain_file) {
    const std::string stem = chain_file.string() + "." + paths::utc_file_stamp();
    const fs::path temp = stem + ".replaced.part";
    // Copied by the file system, not through memory: the chain may be large.
    std::error_code copy_error;
    fs::copy_file(chain_file, temp, fs::copy_options::overwrite_existing, copy_error);
    if (copy_error) {
        throw std::runtime_error("cannot keep a copy of " + chain_file.string() + ": " +
                                 copy_error.message());
    }
    {
        const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        const bool flushed = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!flushed) {
            std::error_code ec;
            fs::remove(temp, ec);
            throw std::runtime_error("cannot flush the copy of " + chain_file.string());
        }
    }
    for (int n = 0; n < 1000; ++n) {
        fs::path name = stem + (n == 0 ? "" : "-" + std::to_string(n)) + ".replaced";
        if (::link(temp.c_str(), name.c_str()) == 0) {
            std::error_code ec;
            fs::remove(temp, ec);
            return name;
        }
        if (errno != EEXIST) {
            const std::string why = std::strerror(errno);
            std::error_code ec;
            fs::remove(temp, ec);
            throw std::runtime_error("cannot keep a copy of " + chain_file.string() + " as " +
                                     name.string() + ": " + why);
        }
    }
    std::error_code ec;
    fs::remove(temp, ec);
    throw std::runtime_error("cannot keep a copy of " + chain_file.string() +
                             ": every backup name is taken");
}

// Blocks checked together on every core, and written to the staged file.
constexpr std::size_t kBatchBlocks = 512;
constexpr std::size_t kBatchBytes = 4 * 1024 * 1024;

}  // namespace

SyncResult sync_chain_from(ledger::Blockchain& bc, const std::string& base_url,
                           const SyncOptions& options) {
    using Outcome = SyncResult::Outcome;
    SyncResult result;
    auto failed = [&](std::string error) {
        result.outcome = Outcome::failed;
        result.error = std::move(error);
        return result;
    };

    std::string url_error;
    const auto base = net::parse_base_url(base_url, {}, &url_error);
    if (!base) {
        return failed("cannot use the node address '" + base_url + "': " + url_error);
    }
    // The quick rules (links, proof of work, shapes) as each block arrives,
    // so that junk or a forged block ends the download at once; every
    // signature is verified on all cores a batch at a time, and a checked
    // batch goes to a staged file beside chain.json: neither the downloaded
    // chain nor the local one is ever held whole.
    std::unique_ptr<ledger::StagedChain> staged;
    try {
        staged = bc.stage_chain();
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    const ledger::ChainTip local = bc.tip();
    const std::optional<ledger::Block> local_genesis = bc.block_at(0);
    bool extends = true;  // the local chain is a prefix of the downloaded one so far
    ledger::ChainChecker checker(options.threads);
    json::Array batch;
    std::size_t batch_bytes = 0;
    json::Value previous;  // the block before the next one
    std::string early_fault;
    std::string write_error;
    auto settle = [&] {
        if (batch.empty()) {
            return true;
        }
        if (!checker.check(batch)) {
            return false;
        }
        try {
            for (const json::Value& block : batch) {
                staged->add(block);
            }
        } catch (const std::exception& e) {
            write_error = e.what();
            return false;
        }
        batch.clear();
        batch_bytes = 0;
        return true;
    };
    bool cancelled = false;
    const BlockStream stream = stream_blocks(
        *base, "/api/chain", {options.timeout, net::kMaxChainAnswerBytes},
        [&](json::Value&& block, std::size_t i, std::size_t bytes) {
            if (i == 0
                    ? !ledger::is_genesis_block(block)
                    : !(early_fault = ledger::rules::block_fault_unsigned(block, &previous, i))
                           .empty()) {
                early_fault = "block " + std::to_string(i) + ": " +
                              (i == 0 ? std::string("not the genesis block") : early_fault);
                return false;
            }
            if (extends && i < local.length) {
                // Past the genesis block (whose time differs between nodes) a
                // checked block's hash stands for its whole content.
                if (i == 0) {
                    extends = local_genesis && *local_genesis == block;
                } else {
                    const json::Value* hash = block.find("hash");
                    extends = hash != nullptr && hash->is_string() &&
                              bc.hash_at(i) == hash->as_string();
                }
            }
            previous = block;
            batch_bytes += bytes;
            batch.push_back(std::move(block));
            ++result.blocks;
            if (options.on_block && !options.on_block(result.blocks)) {
                cancelled = true;
                return false;
            }
            return batch.size() < kBatchBlocks && batch_bytes < kBatchBytes ? true : settle();
        },
        options.canceller);
    if (!early_fault.empty()) {
        return failed(early_fault);
    }
    if (cancelled || stream.http.failure == net::Failure::Cancelled) {
        return failed("the download was cancelled");
    }
    if (!write_error.empty()) {
        return failed(write_error);
    }
    if (!checker.result().ok && checker.checked() > 0) {
        return failed(checker.result().failure());
    }
    if (!stream.http.answer) {
        return failed(net::describe_failure(base_url, stream.http));
    }
    result.status = stream.http.answer->status;
    if (result.status != 200) {
        result.outcome = Outcome::http_error;
        result.error = base_url + " answered with status " + std::to_string(result.status);
        return result;
    }
    if (!stream.complete() || result.blocks == 0) {
        return failed("not a chain: " + base_url + " did not answer with a list of blocks" +
                      (stream.error.empty() ? std::string() : " (" + stream.error + ")"));
    }
    if (!settle()) {
        return failed(write_error.empty() ? checker.result().failure() : write_error);
    }
    const ledger::ChainCheck check = checker.result();
    if (!check.ok) {
        return failed(check.failure());
    }
    if (check.repeated_signatures > 0) {
        result.warnings.push_back(
            "\u26a0\ufe0f The chain from " + base_url + " carries " +
            std::to_string(check.repeated_signatures) +
            " payment(s) whose signature it already held, the first in block " +
            std::to_string(*check.first_repeat_block) + "; taken as older nodes mined them.");
    }

    const ledger::Work work = staged->work();
    if (options.only_if_more_work && !ledger::prefer_branch(work, local.work)) {
        result.outcome = Outcome::kept;
        result.error = "the chain at " + base_url + " has " + std::to_string(result.blocks) +
                       " blocks with work " + std::to_string(work) + ", not more than the work " +
                       std::to_string(local.work) + " of the " + std::to_string(local.length) +
                       " blocks held here" +
                       (result.blocks > local.length ? " (longer, but with less work)" : "");
        return result;
    }
    // A chain of just its genesis block (a new data folder's) holds nothing
    // to lose; its timestamp alone differs from every other node's genesis.
    const bool only_genesis =
        local.length == 1 && local_genesis && ledger::is_genesis_block(*local_genesis);
    if (!only_genesis && !(extends && local.length <= result.blocks)) {
        try {
            result.backup = back_up_chain_file(bc.chain_file());
        } catch (const std::exception& e) {
            return failed(e.what());
        }
        result.warnings.push_back(
            "\u26a0\ufe0f The chain from " + base_url + " does not extend the local chain of " +
            std::to_string(local.length) + " block(s); that chain is kept as " +
            result.backup->string() + ".");
    }
    try {
        bc.adopt_staged(*staged);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    result.outcome = Outcome::adopted;
    return result;
}

}  // namespace vrax::node
