// SPDX-License-Identifier: MIT
#include "command_language.h"

#include "nearest_command.h"
#include "number.h"

#include <cctype>
#include <cstdio>
#include <optional>

namespace kq7wire {

namespace {

std::string upper(const char *s) {
    std::string u(s);
    for (char &c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// The library's table of operations, for range-for.
struct Table {
    const kq7_operation *first;
    std::size_t count;
    const kq7_operation *begin() const { return first; }
    const kq7_operation *end() const { return first + count; }
};

Table operations() {
    std::size_t count = 0;
    const kq7_operation *first = kq7_operations(&count);
    return {first, count};
}

// "0..7", "1, 2, 4 or 8": the library's words for a range.
std::string range_of(const kq7_operand &o) {
    int length = kq7_operand_range(&o, nullptr, 0);
    std::string s(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    kq7_operand_range(&o, s.data(), s.size() + 1);
    return s;
}

bool is_command(const std::string &word) {
    return word == "sleep" || kq7_find_operation(word.c_str()) != nullptr;
}

// A level's operand (setled's on, pulsein's and rctime's level) takes on and off too, in any
// case, as the MQTT bridge's switches take ON and OFF.
bool is_level(const kq7_operand &o) {
    return std::string(o.name) == "on" || std::string(o.name) == "level";
}

std::optional<long> level_word(const std::string &word) {
    std::string lower;
    for (char c : word)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "on")
        return 1;
    if (lower == "off")
        return 0;
    return std::nullopt;
}

std::string known_commands() {
    std::string s;
    for (const kq7_operation &op : operations())
        s += (s.empty() ? "" : " ") + std::string(op.name);
    return s + " sleep";
}

} // namespace

std::string synopsis(const kq7_operation &op) {
    std::string s = op.name;
    for (int i = 0; i < op.operand_count; ++i) {
        const kq7_operand &o = op.operands[i];
        s += o.has_default ? " [" + upper(o.name) + "]" : " " + upper(o.name);
    }
    return s;
}

std::string command_list() {
    std::string list;
    auto line = [&](std::string left, const char *reply, const std::string &ranges) {
        left.resize(28, ' ');
        left += reply;
        left.resize(37, ' ');
        left += ranges;
        left.erase(left.find_last_not_of(' ') + 1);
        list += left + "\n";
    };
    for (const kq7_operation &op : operations()) {
        std::string ranges;
        for (int i = 0; i < op.operand_count; ++i) {
            const kq7_operand &o = op.operands[i];
            ranges += (ranges.empty() ? "" : ", ") + upper(o.name) + " " + range_of(o);
            if (o.has_default)
                ranges += " (default " + std::to_string(o.default_value) + ")";
        }
        const char *reply = op.reply == KQ7_REPLY_BYTE   ? "-> byte"
                            : op.reply == KQ7_REPLY_WORD ? "-> word"
                                                         : "";
        line("  " + synopsis(op), reply, ranges);
    }
    line("  sleep MS", "", "MS 0.." + std::to_string(sleep_max_ms) + " (a pause, milliseconds)");
    return list;
}

std::optional<std::string> parse_words(const std::vector<std::string> &words,
                                       std::vector<Step> &steps) {
    std::vector<Step> parsed;
    std::size_t i = 0;
    while (i < words.size()) {
        if (words[i] == "sleep") {
            ++i;
            if (i >= words.size())
                return "sleep: missing MS (sleep MS)";
            auto v = kq7util::parse_number(words[i]);
            if (!v)
                return "sleep: ms '" + words[i] + "' is not a number";
            if (*v < 0 || *v > sleep_max_ms)
                return "sleep: ms " + words[i] + " is out of range 0.." +
                       std::to_string(sleep_max_ms);
            Step pause;
            pause.sleep_ms = *v;
            parsed.push_back(pause);
            ++i;
            continue;
        }
        const kq7_operation *op = kq7_find_operation(words[i].c_str());
        if (!op) {
            if (!parsed.empty() && kq7util::parse_number(words[i])) {
                const char *last = parsed.back().op ? parsed.back().op->name : "sleep";
                return std::string(last) + ": extra operand '" + words[i] + "'";
            }
            if (auto near = nearest_command(words[i]))
                return "unknown command '" + words[i] + "': did you mean '" + *near + "'?";
            return "unknown command '" + words[i] + "'; known commands: " + known_commands();
        }
        ++i;
        Step step;
        step.op = op;
        long operands[3] = {0, 0, 0};
        for (int k = 0; k < op->operand_count; ++k) {
            const kq7_operand &o = op->operands[k];
            // An operand that has a default may be left out: the line ends, or a command follows.
            std::optional<long> v;
            if (o.has_default && (i >= words.size() || is_command(words[i]))) {
                v = o.default_value;
            } else {
                if (i >= words.size())
                    return std::string(op->name) + ": missing " + o.name + " (" + synopsis(*op) +
                           ")";
                const std::string &w = words[i++];
                v = kq7util::parse_number(w);
                if (!v && is_level(o))
                    v = level_word(w);
                if (!v)
                    return std::string(op->name) + ": " + o.name + " '" + w + "' is not " +
                           (is_level(o) ? "0, 1, on or off" : "a number");
            }
            operands[k] = *v;
            // The operands so far: a bad one is named before a later one is missing.
            kq7_operation so_far = *op;
            so_far.operand_count = k + 1;
            char message[128];
            if (kq7_check_operands(&so_far, operands, message, sizeof message) != 0)
                return std::string(message);
            step.args.push_back(static_cast<int>(*v));
        }
        parsed.push_back(std::move(step));
    }
    steps.insert(steps.end(), parsed.begin(), parsed.end());
    return std::nullopt;
}

std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line.substr(0, line.find('#'))) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

std::optional<std::string> parse_script(std::istream &in, const std::string &name,
                                        std::vector<Step> &steps) {
    std::vector<Step> parsed;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // Said here, as the C strings a message ends up in would stop at the byte.
        if (std::size_t nul = line.find('\0'); nul != std::string::npos)
            return name + ":" + std::to_string(number) + ": column " + std::to_string(nul + 1) +
                   " holds a NUL byte; a script is text";
        if (auto error = parse_words(words_of(line), parsed))
            return name + ":" + std::to_string(number) + ": " + *error;
    }
    if (in.bad())
        return name + ": cannot be read";
    steps.insert(steps.end(), parsed.begin(), parsed.end());
    return std::nullopt;
}

std::string format_reply(const Step &step, int reply, const Style &style) {
    char text[16];
    if (style.json) {
        std::string s = std::string("{\"command\":\"") + step.op->name + "\",\"args\":[";
        for (std::size_t i = 0; i < step.args.size(); ++i)
            s += (i ? "," : "") + std::to_string(step.args[i]);
        return s + "],\"reply\":" + std::to_string(reply) + "}";
    }
    if (style.hex)
        std::snprintf(text, sizeof text, step.op->reply == KQ7_REPLY_WORD ? "0x%04x" : "0x%02x",
                      reply);
    else
        std::snprintf(text, sizeof text, "%d", reply);
    return text;
}

std::string line_of(const std::vector<Step> &steps) {
    std::string line;
    for (const Step &step : steps) {
        line += line.empty() ? "" : " ";
        if (!step.op) {
            line += "sleep " + std::to_string(step.sleep_ms);
            continue;
        }
        line += step.op->name;
        for (int arg : step.args)
            line += " " + std::to_string(arg);
    }
    return line;
}

} // namespace kq7wire
