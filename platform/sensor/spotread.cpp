// spotread's session: its words, what it says read line by line and prompt
// by prompt, a key a reading, and its end.
#include "spotread.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "clock.h"

namespace plat {
namespace {

constexpr char SPOTREAD[] = "spotread";
// Its prompts end without a newline: for a reading ("... any other key to
// take a reading: ") and for a calibration step ("... hit Esc or Q to
// abort: ").
constexpr char READ_PROMPT[] = "to take a reading";
constexpr char STEP_PROMPT[] = "to abort";
// Any key but those with a meaning of their own takes a reading or goes on
// with a calibration step; q ends it.
constexpr char KEY_READ[] = " ";
constexpr char KEY_GO_ON[] = " ";
constexpr char KEY_QUIT[] = "q";
// How long it may take to close the instrument before it is stopped.
constexpr int QUIT_WAIT_MS = 2000;

// The lines spotread says that matter here, by the words they start with
// (after any blanks).
enum class Says {
    Result,             // " Result is XYZ: X Y Z, D50 Lab: ..."
    ReadFailed,         // "Spot read failed due to misread (...)", "... needs calibration"
    Diagnostic,         // "Diagnostic: Unknown, inappropriate or no instrument detected"
    Error,              // "spotread: Error - ..."
    CalibrationFailed,  // "Calibration failed with '...' (...)"
    Type,               // "Instrument Type:   ..."
    Serial,             // "Serial Number:     ..."
    Other,
};
struct Saying {
    const char* mark;
    Says says;
};
const Saying SAYINGS[] = {
    {"Result is XYZ:", Says::Result},
    {"Spot read failed", Says::ReadFailed},
    {"Diagnostic:", Says::Diagnostic},
    {"spotread: Error - ", Says::Error},
    {"Calibration failed", Says::CalibrationFailed},
    {"Instrument Type:", Says::Type},
    {"Serial Number:", Says::Serial},
};

const char* NEEDS_CALIBRATION = "spotread: the instrument must be calibrated first: run "
                                "iicadjust measure --calibrate and do as it says";

// The text without blanks at either end.
std::string trimmed(const std::string& text) {
    const size_t from = text.find_first_not_of(" \t\r");
    if (from == std::string::npos) return "";
    return text.substr(from, text.find_last_not_of(" \t\r") - from + 1);
}

// What a line says, and the rest of it after its mark.
Says says_of(const std::string& line, std::string& rest) {
    const std::string t = trimmed(line);
    for (const Saying& s : SAYINGS)
        if (t.compare(0, std::char_traits<char>::length(s.mark), s.mark) == 0) {
            rest = trimmed(t.substr(std::char_traits<char>::length(s.mark)));
            return s.says;
        }
    rest = t;
    return Says::Other;
}

// A calibration step's instructions from what spotread said before its
// prompt, without the prompt's own "hit any key" lines, on one line.
std::string instructions(const std::string& said) {
    std::istringstream in(said);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line);
        if (line.empty() || line.find("hit any key") != std::string::npos ||
            line.find("Esc or Q") != std::string::npos)
            continue;
        out += (out.empty() ? "" : " ") + line;
    }
    while (!out.empty() && (out.back() == ',' || out.back() == ' ')) out.pop_back();
    return out.empty() ? "the instrument asks to be calibrated" : out;
}

// The last line with something on it.
std::string last_said(const std::string& text) {
    std::istringstream in(text);
    std::string last;
    for (std::string line; std::getline(in, line);)
        if (!trimmed(line).empty()) last = trimmed(line);
    return last;
}

}  // namespace

std::vector<std::string> spotread_words(const SensorSettings& s, bool calibrate) {
    std::vector<std::string> own;
    std::istringstream words(s.argyll_args);
    bool sets_refresh = false;
    for (std::string w; words >> w;) {
        sets_refresh = sets_refresh || w.compare(0, 2, "-Y") == 0;
        own.push_back(w);
    }
    std::vector<std::string> argv = {SPOTREAD, "-v", "-e", "-c", std::to_string(s.argyll_port)};
    if (!calibrate) argv.push_back("-N");
    if (!sets_refresh) argv.insert(argv.end(), {"-Y", "r"});
    argv.insert(argv.end(), own.begin(), own.end());
    return argv;
}

bool SpotreadSession::open(const SensorSettings& s, bool calibrate, std::string& error) {
    close();
    settings_ = s;
    calibrate_ = calibrate;
    owner_ = ::getpid();
    if (!start_on_terminal(proc_, spotread_words(s, calibrate), error)) return false;
    deadline_ms_ = common::monotonic_ms() + reading_timeout_ms();
    return true;
}

bool SpotreadSession::open_for(const SensorSettings& s) const {
    return proc_.running() && s.kind == SensorSettings::Kind::Argyll &&
           s.argyll_port == settings_.argyll_port && s.argyll_args == settings_.argyll_args;
}

void SpotreadSession::request() {
    give_up();
    wanted_ = true;
    press_if_wanted();
}

void SpotreadSession::give_up() {
    if (in_flight_) drop_next_ = true;
    wanted_ = false;
}

// The reading's key, when one is wanted and spotread waits for it.
void SpotreadSession::press_if_wanted() {
    if (!wanted_ || !at_prompt_ || !send_keys(proc_, KEY_READ)) return;
    wanted_ = false;
    at_prompt_ = false;
    in_flight_ = true;
    deadline_ms_ = common::monotonic_ms() + reading_timeout_ms();
}

void SpotreadSession::go_on() {
    if (!with_operator_ || !send_keys(proc_, KEY_GO_ON)) return;
    with_operator_ = false;
    deadline_ms_ = common::monotonic_ms() + reading_timeout_ms();
}

void SpotreadSession::close(bool gently) {
    if (proc_.running() && owner_ == ::getpid())
        end_process(proc_, KEY_QUIT, gently ? QUIT_WAIT_MS : 0);
    else if (owner_ == ::getpid()) stop_process(proc_);
    const std::string type = type_, serial = serial_;
    *this = SpotreadSession{};
    type_ = type;
    serial_ = serial;
}

int64_t SpotreadSession::deadline_ms() const {
    return proc_.running() && !with_operator_ && (in_flight_ || !ready_once_) ? deadline_ms_ : 0;
}

std::string SpotreadSession::identity(int port) const {
    if (type_.empty() && serial_.empty())
        return std::string(SPOTREAD) + " -c " + std::to_string(port);
    if (serial_.empty()) return type_;
    return (type_.empty() ? std::string(SPOTREAD) : type_) + ", serial " + serial_;
}

// A failure that ends the session: the reading asked for fails with it.
void SpotreadSession::fail(const std::string& why, News& news, SensorReading& r, bool gently) {
    r = SensorReading{};
    r.error = why;
    news = News::Reading;
    close(gently);
}

// The result of the reading under way, or its failure; a reading given up
// is dropped.
void SpotreadSession::take_result(const SensorReading& got, News& news, SensorReading& r) {
    if (!in_flight_) return;
    in_flight_ = false;
    if (drop_next_) {
        drop_next_ = false;
        return;
    }
    r = got;
    news = News::Reading;
}

// One whole line spotread said: a result, a failure, its diagnostic, the
// instrument's name, or words kept for a calibration step's instructions.
void SpotreadSession::take_line(const std::string& line, News& news, SensorReading& r) {
    std::string rest;
    SensorReading got;
    switch (says_of(line, rest)) {
    case Says::Result:
        got.ok = parse_spotread(line, got.xyz, got.error);
        take_result(got, news, r);
        return;
    case Says::ReadFailed:
        if (line.find("calibrat") != std::string::npos) return fail(NEEDS_CALIBRATION, news, r);
        got.error = "spotread: " + trimmed(line);
        take_result(got, news, r);
        return;
    case Says::Diagnostic:
    case Says::Error: diagnostic_ = rest; return;
    case Says::CalibrationFailed: return fail("spotread: " + trimmed(line), news, r);
    case Says::Type: type_ = rest; return;
    case Says::Serial: serial_ = rest; return;
    case Says::Other: since_prompt_ += line + "\n"; return;
    }
}

// One of spotread's prompts: a calibration step for the operator (or a
// request to calibrate that nobody is there for), or the reading prompt,
// where a reading wanted gets its key.
void SpotreadSession::take_prompt(const std::string& prompt, News& news, SensorReading& r,
                                  std::string& said) {
    since_prompt_ += prompt + "\n";
    if (prompt.find(STEP_PROMPT) != std::string::npos) {
        if (!calibrate_) return fail(NEEDS_CALIBRATION, news, r);
        said = instructions(since_prompt_);
        since_prompt_.clear();
        with_operator_ = true;
        if (news == News::None) news = News::CalibrationStep;
        return;
    }
    since_prompt_.clear();
    at_prompt_ = true;
    if (!ready_once_) {
        ready_once_ = true;
        calibrate_ = false;  // calibrated; a later request to calibrate is the operator's
        if (news == News::None) news = News::Ready;
    }
    press_if_wanted();
}

// spotread has ended: whatever was asked of it fails with its own words.
void SpotreadSession::ended(News& news, SensorReading& r) {
    if (news == News::Reading) return close();
    const std::string said = last_said(since_prompt_ + proc_.out_text);
    std::string why = "spotread: " + diagnostic_;
    if (diagnostic_.empty())
        why = "spotread ended (" + exit_text(proc_.status) + ") without a reading" +
              (said.empty() ? "" : ": " + said);
    fail(why, news, r);
}

// Whole lines first, then a prompt at the end of what came (prompts end
// without a newline); then the end of spotread, or its time up.
SpotreadSession::News SpotreadSession::tend(SensorReading& r, std::string& said) {
    News news = News::None;
    if (!proc_.running()) return news;
    const bool gone = take_output(proc_);
    std::string& text = proc_.out_text;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        const std::string line = text.substr(from, nl - from);
        const bool prompt = line.find(READ_PROMPT) != std::string::npos ||
                            line.find(STEP_PROMPT) != std::string::npos;
        if (prompt) take_prompt(line, news, r, said);
        else take_line(line, news, r);
        if (owner_ == 0) return news;  // a failure closed the session
    }
    text.erase(0, std::min(from, text.size()));
    if (text.find(READ_PROMPT) != std::string::npos ||
        text.find(STEP_PROMPT) != std::string::npos) {
        const std::string prompt = text;
        text.clear();
        take_prompt(prompt, news, r, said);
        if (owner_ == 0) return news;
    }
    if (gone) ended(news, r);
    else if (deadline_ms() != 0 && common::monotonic_ms() >= deadline_ms_ && news == News::None)
        fail("no reading within " + reading_timeout_text() + ": spotread was stopped", news, r,
             false);
    return news;
}

}  // namespace plat
