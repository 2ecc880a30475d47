#include "node/chain_sync.h"

#include "json/file.h"
#include "json/reader.h"
#include "ledger/chain_check.h"
#include "ledger/rules.h"
#include "net/http_client.h"
#include "net/url.h"
#include "node/block_stream.h"
#include "paths/data_dir.h"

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
    const std::string content = json::read_file(chain_file);
    const std::string stem = chain_file.string() + "." + paths::utc_file_stamp();
    const fs::path temp = stem + ".replaced.part";
    json::replace_file_atomically(temp, content);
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

// Whether `local` is a prefix of `downloaded`, block by block.
bool extends(const json::Array& local, const json::Array& downloaded) {
    if (local.size() > downloaded.size()) {
        return false;
    }
    for (std::size_t i = 0; i < local.size(); ++i) {
        if (!(local[i] == downloaded[i])) {
            return false;
        }
    }
    return true;
}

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
    // The quick rules (links, proof of work, shapes) as the blocks arrive, so
    // that junk or a forged block ends the download at once; every signature
    // is verified on all cores once the chain is whole.
    json::Array blocks;
    std::string early_fault;
    bool cancelled = false;
    const BlockStream stream = stream_blocks(
        *base, "/api/chain", {options.timeout, net::kMaxChainAnswerBytes},
        [&](json::Value&& block, std::size_t i, std::size_t) {
            if (i == 0
                    ? !ledger::is_genesis_block(block)
                    : !(early_fault = ledger::rules::block_fault_unsigned(block, &blocks.back(), i))
                           .empty()) {
                early_fault = "block " + std::to_string(i) + ": " +
                              (i == 0 ? std::string("not the genesis block") : early_fault);
                return false;
            }
            blocks.push_back(std::move(block));
            if (options.on_block && !options.on_block(blocks.size())) {
                cancelled = true;
                return false;
            }
            return true;
        },
        options.canceller);
    result.blocks = blocks.size();
    if (!early_fault.empty()) {
        return failed(early_fault);
    }
    if (cancelled || stream.http.failure == net::Failure::Cancelled) {
        return failed("the download was cancelled");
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
    if (!stream.complete() || blocks.empty()) {
        return failed("not a chain: " + base_url + " did not answer with a list of blocks" +
                      (stream.error.empty() ? std::string() : " (" + stream.error + ")"));
    }

    const ledger::ChainCheck check = ledger::check_chain(blocks, options.threads);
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

    const json::Array local = bc.get_chain();
    const ledger::Work work = ledger::chain_work(blocks);
    const ledger::Work local_work = ledger::chain_work(local);
    if (options.only_if_more_work && !ledger::prefer_branch(work, local_work)) {
        result.outcome = Outcome::kept;
        result.error = "the chain at " + base_url + " has " + std::to_string(blocks.size()) +
                       " blocks with work " + std::to_string(work) + ", not more than the work " +
                       std::to_string(local_work) + " of the " + std::to_string(local.size()) +
                       " blocks held here" +
                       (blocks.size() > local.size() ? " (longer, but with less work)" : "");
        return result;
    }
    // A chain of just its genesis block (a new data folder's) holds nothing
    // to lose; its timestamp alone differs from every other node's genesis.
    const bool only_genesis = local.size() == 1 && ledger::is_genesis_block(local[0]);
    if (!only_genesis && !extends(local, blocks)) {
        try {
            result.backup = back_up_chain_file(bc.chain_file());
        } catch (const std::exception& e) {
            return failed(e.what());
        }
        result.warnings.push_back(
            "\u26a0\ufe0f The chain from " + base_url + " does not extend the local chain of " +
            std::to_string(local.size()) + " block(s); that chain is kept as " +
            result.backup->string() + ".");
    }
    try {
        bc.replace_chain(blocks);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    result.outcome = Outcome::adopted;
    return result;
}

}  // namespace vrax::node
