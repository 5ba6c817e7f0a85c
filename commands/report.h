// What a command did and found: plain lines for people as it goes, or with
// --json one object for a line's logging system, printed once at the end;
// its result word, exit status and, for a failure, the message.
#pragma once
#include <nlohmann/json.hpp>

#include <string>

class Report {
public:
    Report(bool json, const std::string& command);

    // A line for people; nothing in JSON.
    void say(const std::string& line);
    // A field of the JSON object.
    nlohmann::json& operator[](const char* key) { return json_[key]; }
    const nlohmann::json& fields() const { return json_; }
    bool json() const { return json_asked_; }

    // Ends the report with its result word and status; a failure's message
    // goes to standard error (and into the object as "error") when the run
    // ends.  Returns the status, for the verb to return.
    int end(const char* result, int status, const std::string& failure = "");
    // The same for a result word kept in a string.
    int end(const std::string& result, int status, const std::string& failure = "") {
        return end(result.c_str(), status, failure);
    }
    bool ended() const { return json_.contains("result"); }
    const std::string& failure() const { return failure_; }
    // A failure's message that is already on standard error (one of the
    // platform's notes), for a report that had none.
    void failure_told(const std::string& message) {
        failure_ = message;
        told_ = true;
    }

    // The transfer error of the link (an I2C adapter's errno), when there
    // was one, goes into the object as its name.
    void note_transfer_error();

    // The run's last steps: the status and the failure's message into the
    // object; then the message on standard error (with the errno's name
    // where a transfer failed) and, with --json, the object on standard
    // output.
    void seal(int status);
    void publish();

private:
    nlohmann::json json_;
    bool json_asked_;
    std::string failure_;
    bool told_ = false;
};

// Prints "\rTEXT" on standard error when it is a terminal (and not --json),
// for a command's progress; done ends the line.
void progress(const Report& report, const std::string& text, bool done = false);
