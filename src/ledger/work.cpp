/*
 * Turns a block's difficulty text of zeros into a hash count and sums such counts over a span,
 * counting a malformed block as 0.
 */
#include "ledger/work.h"

#include "ledger/blockchain.h"

namespace vrax::ledger {

Work block_work(const json::Value& block) {
    const json::Value* d = block.find("difficulty");
    const std::string* text = d != nullptr ? d->if_string() : nullptr;
    if (text == nullptr || text->size() < MIN_DIFFICULTY.size() ||
        text->size() > MAX_DIFFICULTY.size() || text->find_first_not_of('0') != std::string::npos) {
        return 0;
    }
    // Four zeros shift by 16 and give 65536.
    return Work{1} << (4 * text->size());
}

Work total_work(std::span<const json::Value> blocks) {
    Work sum = 0;
    for (const json::Value& block : blocks) {
        sum = add_work(sum, block_work(block));
    }
    return sum;
}

}  // namespace vrax::ledger
