// A real browser for the page's tests: Debian's chromium, headless, started
// by the test and driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: it reads NUL-terminated JSON messages on its
// fd 3 and writes its own on fd 4), in a user-data folder of its own that
// goes with it.  The sandbox stays on unless the suite runs as root.  The
// driver keeps what a viewer would call a problem (a console error, an
// exception, a resource that failed to load, a policy violation) and every
// dialog a page opened (alert, confirm, prompt); it takes screenshots and
// downloads what a link offers.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class Browser {
public:
    Browser() = default;
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;
    ~Browser() { quit(); }

    // Starts chromium; false, with why, when it cannot be.
    bool start(std::string& why) {
        const std::string program = on_path("chromium");
        if (program.empty()) {
            why = "chromium is not on PATH: apt-get install chromium";
            return false;
        }
        char folder[] = "/tmp/iicbrowser.XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            why = std::string("mkdtemp: ") + std::strerror(errno);
            return false;
        }
        folder_ = folder;
        if (!spawn(program, why)) return false;
        const nlohmann::json version = call("Browser.getVersion", {}, false);
        if (!version.contains("product")) {
            why = "chromium did not answer on its pipe: " + log_tail();
            return false;
        }
        return true;
    }

    // A new tab at `url`, the tab before closed, once its load event came.
    bool open(const std::string& url, std::string& why) {
        // No session until the new tab's: what the old one still tells
        // while it closes is dropped.
        session_.clear();
        if (!target_.empty()) call("Target.closeTarget", {{"targetId", target_}}, false);
        const nlohmann::json made = call("Target.createTarget", {{"url", "about:blank"}}, false);
        target_ = made.value("targetId", "");
        const nlohmann::json attached =
            call("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}}, false);
        session_ = attached.value("sessionId", "");
        if (session_.empty()) {
            why = "no tab: " + made.dump() + attached.dump();
            return false;
        }
        for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"}) call(domain);
        loaded_ = false;
        const nlohmann::json navigated = call("Page.navigate", {{"url", url}});
        if (navigated.contains("errorText") || navigated.contains("error")) {
            why = url + ": " + navigated.dump();
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!loaded_ && std::chrono::steady_clock::now() < deadline) pump(100);
        if (!loaded_) why = url + ": no load event";
        return loaded_;
    }

    // The value of an expression in the page (a promise awaited), as JSON;
    // null, with the exception among the problems, when it throws.
    nlohmann::json eval(const std::string& expression) {
        const nlohmann::json r =
            call("Runtime.evaluate",
                 {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
        if (r.contains("exceptionDetails")) {
            problems_.push_back("evaluating " + expression + ": " + r["exceptionDetails"].dump());
            return nullptr;
        }
        return r.contains("result") ? r["result"].value("value", nlohmann::json()) : nullptr;
    }

    // Waits until the expression is true; false when it is not within the
    // time.
    bool wait_for(const std::string& expression, int timeout_ms = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            if (eval(expression) == true) return true;
            pump(50);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    const std::vector<std::string>& problems() { return pump(0), problems_; }
    int dialogs() { return pump(0), dialogs_; }
    void forget_problems() { problems_.clear(); }

    // A PNG of the page `width` CSS pixels wide, all of its length; of the
    // element `selector` names alone when given.
    std::string screenshot(int width = 1280, const std::string& selector = "") {
        call("Emulation.setDeviceMetricsOverride",
             {{"width", width}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
        // The page laid out again at that width (the charts follow their
        // boxes a frame later).
        eval("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))");
        nlohmann::json params = {{"format", "png"}, {"captureBeyondViewport", true}};
        const nlohmann::json box = eval(
            selector.empty()
                ? "(() => ({x: 0, y: 0, width: innerWidth, height: "
                  "document.documentElement.scrollHeight}))()"
                : "(() => { const r = document.querySelector(" + nlohmann::json(selector).dump() +
                      ").getBoundingClientRect(); return {x: r.x + scrollX, y: r.y + scrollY, "
                      "width: r.width, height: r.height}; })()");
        if (box.is_object()) {
            params["clip"] = box;
            params["clip"]["scale"] = 1;
        }
        return base64_decode(call("Page.captureScreenshot", params).value("data", ""));
    }

    // Clicks the link `selector` names, as a viewer would, and waits for
    // the file it downloads into `folder`: its bytes, "" when none came.
    std::string download(const std::string& selector, const std::string& folder) {
        call("Browser.setDownloadBehavior",
             {{"behavior", "allow"}, {"downloadPath", folder}, {"eventsEnabled", true}}, false);
        download_name_.clear();
        download_done_ = false;
        eval("document.querySelector(" + nlohmann::json(selector).dump() + ").click()");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!download_done_ && std::chrono::steady_clock::now() < deadline) pump(100);
        if (!download_done_ || download_name_.empty()) return "";
        std::ifstream in(folder + "/" + download_name_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

private:
    // The program's path by PATH, "" when it is not there.
    static std::string on_path(const std::string& name) {
        const char* path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        for (size_t from = 0; from <= dirs.size();) {
            size_t end = dirs.find(':', from);
            if (end == std::string::npos) end = dirs.size();
            const std::string candidate = dirs.substr(from, end - from) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
            from = end + 1;
        }
        return "";
    }

    std::vector<std::string> arguments(const std::string& program) const {
        std::vector<std::string> args = {program,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--remote-debugging-pipe",
                                         "--user-data-dir=" + folder_};
        if (geteuid() == 0) args.push_back("--no-sandbox");
        args.push_back("about:blank");
        return args;
    }

    // Its environment: ours, its home and caches in its own folder.
    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0) env.push_back(entry);
        }
        for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME="})
            env.push_back(name + folder_);
        return env;
    }

    // Forks and execs chromium with its ends of the two pipes at fds 3 and
    // 4; everything it needs is made before the fork.
    bool spawn(const std::string& program, std::string& why) {
        int commands[2], answers[2];
        if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
            why = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        const std::vector<std::string> args = arguments(program), env = environment();
        std::vector<char*> argv, envp;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const std::string log = folder_ + "/chromium.log";
        const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            const int in = fcntl(commands[0], F_DUPFD_CLOEXEC, 10);
            const int out = fcntl(answers[1], F_DUPFD_CLOEXEC, 10);
            dup2(null_fd, 0);
            dup2(log_fd, 1);
            dup2(log_fd, 2);
            dup2(in, 3);
            dup2(out, 4);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(commands[0]);
        close(answers[1]);
        close(log_fd);
        close(null_fd);
        to_ = commands[1];
        from_ = answers[0];
        if (pid_ < 0) why = std::string("fork: ") + std::strerror(errno);
        return pid_ > 0;
    }

    void quit() {
        if (pid_ > 0) {
            send({{"id", next_id_++}, {"method", "Browser.close"}});
            for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
        for (int* fd : {&to_, &from_}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
        if (!folder_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
            folder_.clear();
        }
    }

    std::string log_tail() const {
        std::ifstream in(folder_ + "/chromium.log");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
    }

    void send(const nlohmann::json& message) {
        const std::string text = message.dump() + '\0';
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(to_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // One message from the browser within the time; false for none.
    bool receive(nlohmann::json& message, int timeout_ms) {
        for (;;) {
            const size_t end = buffer_.find('\0');
            if (end != std::string::npos) {
                message = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
                buffer_.erase(0, end + 1);
                return true;
            }
            pollfd p{from_, POLLIN, 0};
            if (from_ < 0 || poll(&p, 1, timeout_ms) <= 0) return false;
            char chunk[65536];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // The events that came within the time, noted.
    void pump(int timeout_ms) {
        nlohmann::json message;
        while (receive(message, timeout_ms)) {
            note(message);
            timeout_ms = 0;
        }
    }

    // A command's result, the events before it noted; {"error": ...} when
    // it failed or no answer came.
    nlohmann::json call(const std::string& method,
                        const nlohmann::json& params = nlohmann::json::object(),
                        bool in_tab = true) {
        const int id = next_id_++;
        nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
        if (in_tab && !session_.empty()) message["sessionId"] = session_;
        send(message);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        nlohmann::json answer;
        while (std::chrono::steady_clock::now() < deadline && receive(answer, 1000)) {
            if (answer.value("id", -1) != id) {
                note(answer);
                continue;
            }
            if (answer.contains("error")) return {{"error", answer["error"]}};
            return answer.value("result", nlohmann::json::object());
        }
        return {{"error", "no answer to " + method}};
    }

    // What an event tells: a problem, a dialog (dismissed at once), the
    // page loaded.
    void note(const nlohmann::json& event) {
        const std::string method = event.value("method", "");
        const nlohmann::json& p = event.contains("params") ? event["params"] : nlohmann::json();
        // A tab closed for the next page may still tell what it did last
        // (a poll of a server already stopped): not this page's problems.
        if (event.contains("sessionId") && event.value("sessionId", "") != session_) return;
        if (method == "Page.loadEventFired") loaded_ = true;
        if (method == "Browser.downloadWillBegin")
            download_name_ = p.value("suggestedFilename", "");
        if (method == "Browser.downloadProgress" && p.value("state", "") != "inProgress")
            download_done_ = true;
        if (method == "Runtime.exceptionThrown") problems_.push_back("exception: " + p.dump());
        if (method == "Runtime.consoleAPICalled" &&
            (p.value("type", "") == "error" || p.value("type", "") == "assert"))
            problems_.push_back("console: " + p["args"].dump());
        if (method == "Log.entryAdded" && p["entry"].value("level", "") == "error")
            problems_.push_back("log: " + p["entry"].dump());
        if (method == "Page.javascriptDialogOpening") {
            ++dialogs_;
            send({{"id", next_id_++},
                  {"method", "Page.handleJavaScriptDialog"},
                  {"params", {{"accept", false}}},
                  {"sessionId", event.value("sessionId", session_)}});
        }
    }

    static std::string base64_decode(const std::string& text) {
        std::string out;
        unsigned bits = 0;
        int count = 0;
        for (const char c : text) {
            const char* at = std::strchr(ALPHABET, c);
            if (c == '=' || c == '\0' || at == nullptr) continue;
            bits = (bits << 6) | static_cast<unsigned>(at - ALPHABET);
            if ((count += 6) >= 8) {
                count -= 8;
                out.push_back(static_cast<char>((bits >> count) & 0xFF));
            }
        }
        return out;
    }

    static constexpr const char* ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
    int next_id_ = 1;
    std::string folder_, target_, session_;
    std::vector<std::string> problems_;
    int dialogs_ = 0;
    bool loaded_ = false;
    std::string download_name_;
    bool download_done_ = false;
};
