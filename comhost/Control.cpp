/*
 * Turns test control lines into changes to the host model, the fault plan, and this object's own
 * stalls and call log. OnCall is the hook the host runs before each operation. Handle splits a
 * line into words, and Run dispatches on the first one. Any exception that a parser, the model or
 * the fault plan throws becomes an "error" answer, so a bad line never ends the server. Stalls and
 * the log persist between commands until clear-faults or log-start resets them.
 */
#include "comhost/Control.h"

#include <windows.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace comhost {
namespace {

// Splits on any whitespace, so runs of spaces or tabs yield no empty words, and a blank line
// yields none.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// What follows the first `count` words, as typed (a description with spaces).
std::string After(const std::string& line, std::size_t count) {
    // Only ' ' separates words here. The answer starts one past the space that ends word `count`,
    // so later spaces are kept. With count 4, "fail GetVertex 1 0x80004005 Disk full. . " gives
    // "Disk full. . ", and a line that ends right after word `count` gives an empty text.
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        at = line.find_first_not_of(' ', at);
        at = line.find(' ', at);
        if (at == std::string::npos) return {};
    }
    return line.substr(at + 1);
}

long long Integer(const std::string& text) {
    std::size_t used = 0;
    // Base 0 takes decimal, 0x hex and leading-0 octal, so "010" reads as 8. stoll throws by
    // itself when there are no digits or on overflow, and the check below rejects trailing text
    // such as "12ms".
    const long long value = std::stoll(text, &used, 0);
    if (used != text.size()) throw std::invalid_argument("not an integer: " + text);
    return value;
}

double Real(const std::string& text) {
    std::size_t used = 0;
    // Applies the same whole-text check as Integer, so trailing text is refused.
    const double value = std::stod(text, &used);
    if (used != text.size()) throw std::invalid_argument("not a number: " + text);
    return value;
}

// As gishost's FailCall: "*", a bare name or a full one.
bool OpMatches(const std::string& pattern, std::string_view op) {
    if (pattern == "*" || pattern == op) return true;
    // With op "ITavrelContourPart.GetVertex", the pattern "GetVertex" matches by the part after
    // the last dot. A pattern that contains a dot must equal op whole.
    const auto dot = op.rfind('.');
    return dot != std::string_view::npos && op.substr(dot + 1) == pattern;
}

unsigned Milliseconds(const std::string& text) {
    const long long ms = Integer(text);
    if (ms < 0 || ms > 600000) throw std::invalid_argument("not a stall of 0 to 600000 ms: " + text);
    return static_cast<unsigned>(ms);
}

void Need(const std::vector<std::string>& words, std::size_t count) {
    // count includes the command word, hence count - 1 in the message. words is never empty here,
    // because Handle answers an empty line first.
    if (words.size() < count)
        throw std::invalid_argument(words[0] + " needs " + std::to_string(count - 1) + " arguments");
}

}  // namespace

Control::Control(hostmodel::Host& host, tavrel::FaultPlan& faults, std::function<void(const std::string&)> save,
                 std::function<long()> liveObjects)
    : host_(host), faults_(faults), save_(std::move(save)), liveObjects_(std::move(liveObjects)) {}

void Control::OnCall(std::string_view op, std::uint64_t call) {
    if (logging_) log_.emplace_back(op);
    // A host that stops answering: its one thread sleeps, and every call and
    // control command that arrives meanwhile waits.
    for (Stall& stall : stalls_)
        if (OpMatches(stall.op, op) && ++stall.seen == stall.nth) Sleep(stall.ms);
    // The fault plan sees the call after any stall, so a stall and a fault on the same call both
    // happen, the stall first.
    faults_(op, call);
}

std::string Control::Handle(const std::string& line) {
    const std::vector<std::string> words = Words(line);
    if (words.empty()) return "error empty command";
    try {
        return Run(words, line);
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

std::string Control::Run(const std::vector<std::string>& w, const std::string& line) {
    const std::string& command = w[0];
    if (command == "select") {
        host_.SetSelection({w.begin() + 1, w.end()});
    } else if (command == "visible") {
        Need(w, 3);
        host_.SetEntryVisible(static_cast<std::int32_t>(Integer(w[1])), Integer(w[2]) != 0);
    } else if (command == "view") {
        Need(w, 8);
        auto i = [&](int k) { return static_cast<std::int32_t>(Integer(w[k])); };
        host_.SetView(hostmodel::View{i(1), i(2), i(3), i(4), Real(w[5]), Real(w[6]), Real(w[7])});
    } else if (command == "fail") {
        Need(w, 4);
        faults_.FailAt(w[1], static_cast<std::uint64_t>(Integer(w[2])), static_cast<std::uint32_t>(Integer(w[3])),
                       After(line, 4));
    } else if (command == "exit-at") {
        Need(w, 3);
        faults_.ExitAt(w[1], static_cast<std::uint64_t>(Integer(w[2])));
    } else if (command == "stall-at") {
        Need(w, 4);
        stalls_.push_back({w[1], static_cast<std::uint64_t>(Integer(w[2])), 0, Milliseconds(w[3])});
    } else if (command == "stall") {
        Need(w, 2);
        Sleep(Milliseconds(w[1]));
    } else if (command == "clear-faults") {
        faults_.Clear();
        stalls_.clear();
    } else if (command == "log-start") {
        logging_ = true;
        log_.clear();
    } else if (command == "log") {
        std::string answer = "ok";
        for (const std::string& op : log_) answer += " " + op;
        return answer;
    } else if (command == "pending") {
        return "ok " + std::to_string(host_.PendingVertices());
    } else if (command == "objects") {
        return "ok " + std::to_string(liveObjects_());
    } else if (command == "save") {
        // After keeps spaces in a path. A bare "save" passes an empty path, which the save
        // callback takes to mean the served file.
        save_(w.size() > 1 ? After(line, 1) : std::string());
    } else if (command == "quit") {
        quit_ = true;
    } else {
        return "error unknown command " + command;
    }
    return "ok";
}

}  // namespace comhost
