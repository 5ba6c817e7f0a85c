// The built program run as an operator or a station script runs it: in a
// folder, with no terminal, its exit status, standard output and standard
// error kept apart.
#pragma once
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

struct Outcome {
    int status = -1;  // exit status, -1 when the program did not exit normally
    std::string out, err;
    // Standard output as the one JSON object of a --json run.
    nlohmann::json json() const {
        nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << out;
        return j;
    }
};

// Lines of a shell script run by iicadjust (an exec: instrument) that send
// SIGINT to the iicadjust above it, as Ctrl-C at its terminal would.
constexpr const char* INTERRUPT_IICADJUST =
    "p=$$\n"
    "while [ \"$p\" -gt 1 ] && [ \"$(cat /proc/$p/comm)\" != iicadjust ]; do\n"
    "    p=$(awk '{ print $4 }' /proc/$p/stat)\n"
    "done\n"
    "kill -INT $p\n";

// Runs `env ENV EXECUTABLE ARGS` in `dir` with standard input closed;
// the two outputs go through files in `dir` named .out and .err.
inline Outcome run_program(const std::filesystem::path& dir, const std::string& env,
                           const std::string& args,
                           const std::string& executable = IIC_EXECUTABLE) {
    const std::string command = "cd '" + dir.string() + "' && { env " + env + " '" + executable +
                                "' " + args + "; } </dev/null >.out 2>.err";
    const int status = std::system(command.c_str());
    const auto slurp = [&](const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(".out"), slurp(".err")};
}
