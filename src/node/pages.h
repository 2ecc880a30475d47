// The node's HTML pages: the block explorer built from a copy of the chain,
// and the start and wallet pages read from files.
//
// Pure functions over their arguments; thread-safe.
#pragma once

#include "json/value.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vrax::node {

inline constexpr std::string_view kHomeFallback = "<h1>VRAX Node Running</h1>";
inline constexpr std::string_view kWalletMissing = "<h1>Wallet not found</h1>";

// Replaces & < > " ' by their character references.
std::string html_escape(std::string_view text);

// Why a chain cannot be shown: a block or transaction of an unexpected form.
class ExplorerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The explorer page of `chain`: blocks newest timestamp first (stable, a block
// without timestamp counting as 0), every value HTML-escaped. Throws
// ExplorerError naming the first block or transaction that cannot be shown
// (a timestamp that is no number or outside the years 1 to 9999, a hash that
// is no text, transactions that are no array, a transaction that is no object).
std::string render_explorer(const json::Array& chain);

// The same page built from blocks handed over one at a time in chain order,
// so that no copy of the chain is held: only the page's own pieces.
class ExplorerWriter {
public:
    // Takes the next block. Throws ExplorerError as render_explorer does.
    void add(const json::Value& block);
    // The page; the writer is empty afterwards.
    std::string finish();

private:
    struct Shown {
        double sort_key;
        std::string html;
    };
    std::vector<Shown> blocks_;
};

// "<h1>Error</h1><pre>{error}</pre>" with the error escaped.
std::string explorer_error_page(std::string_view error);

// The whole file as text, or nullopt when it cannot be opened or read or is
// not valid UTF-8. Never throws.
std::optional<std::string> read_page_file(const std::filesystem::path& file);

}  // namespace vrax::node
