/*
 * Reads the guest's results file back into one CaseResult per case. read_results walks "KEY VALUE"
 * lines, where a "case" line opens a record and an "end" line closes it; the output, error and log
 * values are base64-decoded, and the log is split into LogLine entries. The query methods then
 * filter those log lines by word: setups splits "setup" lines into packet and outcome, and total
 * reads KEY=N pairs from the last "end" log line.
 */
#include "guest_results.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace guest {

namespace {

// Shifts in six bits per alphabet character and emits a byte once eight are buffered; characters
// outside the alphabet, '=' included, are skipped. Example: "TWE=" gives 0x4D then 0x61, with the
// last two bits left over and dropped.
std::string base64_decode(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const size_t value = alphabet.find(c);
        if (value == std::string::npos) {
            continue;  // padding
        }
        buffer = buffer << 6 | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return bytes;
}

std::vector<LogLine> parse_log(const std::string& text) {
    std::vector<LogLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        LogLine parsed;
        std::istringstream fields(line);
        // A line missing its fields keeps ms 0 and an empty word but is still appended.
        fields >> parsed.ms >> parsed.word;
        std::getline(fields, parsed.rest);
        // getline keeps the space that separated the word from the rest; only that one space is
        // dropped.
        if (!parsed.rest.empty() && parsed.rest[0] == ' ') {
            parsed.rest.erase(0, 1);
        }
        lines.push_back(parsed);
    }
    return lines;
}

std::vector<Setup> setups(const CaseResult& result, bool vendor) {
    std::vector<Setup> found;
    for (const LogLine* line : result.lines("setup")) {
        // "C0 01 0001 0000 0015 answered=21": the packet is the first 20 characters.
        if (line->rest.size() < 21 || ((line->rest[0] == 'C' || line->rest[0] == '4') != vendor)) {
            continue;
        }
        found.push_back({line->ms, line->rest.substr(0, 20), line->rest.substr(21)});
    }
    return found;
}

}  // namespace

std::vector<const LogLine*> CaseResult::lines(const std::string& word) const {
    std::vector<const LogLine*> found;
    for (const LogLine& line : log) {
        if (line.word == word) {
            found.push_back(&line);
        }
    }
    return found;
}

std::vector<Setup> CaseResult::vendor_setups() const {
    return setups(*this, true);
}

std::vector<Setup> CaseResult::standard_setups() const {
    return setups(*this, false);
}

long long CaseResult::total(const std::string& key) const {
    const std::vector<const LogLine*> ends = lines("end");
    if (ends.empty()) {
        return -1;
    }
    const std::string& rest = ends.back()->rest;
    const std::string wanted = key + "=";
    // A match counts only at the start or after a space, so the key "bytes" does not match inside
    // "in_bytes=".
    for (size_t at = 0; (at = rest.find(wanted, at)) != std::string::npos; ++at) {
        if (at == 0 || rest[at - 1] == ' ') {
            return atoll(rest.c_str() + at + wanted.size());
        }
    }
    return -1;
}

std::map<std::string, CaseResult> read_results(const std::string& path) {
    std::map<std::string, CaseResult> results;
    std::ifstream in(path);
    std::string line;
    CaseResult* current = nullptr;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back();
        }
        const size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (key == "case") {
            // A repeated case name reuses the same record, and its later fields overwrite the
            // earlier ones.
            current = &results[value];
            current->present = true;
        } else if (current == nullptr) {
            continue;
        } else if (key == "bus") {
            current->bus = atoi(value.c_str());
        } else if (key == "stop") {
            current->stop_s = atoi(value.c_str());
        } else if (key == "exit") {
            current->exit_status = atoi(value.c_str());
        } else if (key == "elapsed_ms") {
            current->elapsed_ms = atol(value.c_str());
        } else if (key == "holder_exit") {
            current->holder_exit = atoi(value.c_str());
        } else if (key == "out") {
            current->out = base64_decode(value);
        } else if (key == "err") {
            current->err = base64_decode(value);
        } else if (key == "log") {
            current->log = parse_log(base64_decode(value));
        } else if (key == "end") {
            current = nullptr;
        }
    }
    return results;
}

}  // namespace guest
