// SPDX-License-Identifier: MIT
#include "nearest_command.h"

#include "kq7_operations.h"

#include <algorithm>
#include <cctype>

namespace kq7wire {

namespace {

// The optimal string alignment distance: insertions, deletions, substitutions and the swap of
// two neighbouring letters, each one edit (a swap is the commonest slip of a typist).
std::size_t distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

} // namespace

std::optional<std::string> nearest_command(const std::string &word,
                                           const std::vector<std::string> &also) {
    // Commands are lower case: SETLED is setled, one edit or none away from what was meant.
    std::string lower = word;
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> names;
    std::size_t count = 0;
    const kq7_operation *table = kq7_operations(&count);
    for (std::size_t i = 0; i < count; ++i)
        names.emplace_back(table[i].name);
    names.emplace_back("sleep");
    names.insert(names.end(), also.begin(), also.end());
    if (std::find(names.begin(), names.end(), word) != names.end())
        return std::nullopt;
    // Beyond these a word is as likely a port's name, or a guess, as a slip.
    std::size_t limit = lower.size() > 5 ? 2 : 1;
    std::optional<std::string> best;
    std::size_t best_distance = limit + 1;
    for (const std::string &name : names)
        if (std::size_t d = distance(lower, name); d < best_distance) {
            best = name;
            best_distance = d;
        }
    return best;
}

} // namespace kq7wire
