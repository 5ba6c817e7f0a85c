// Shared test set-up: every case starts from the program's start state in a
// fresh scratch folder, headless, on the virtual clock, with no port.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "globals.h"
#include "testhooks.h"

int iicadjust_main();

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/iictest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        // No station records unless a case asks for them: the cases look at
        // exactly the files a job leaves, and the records have tests of
        // their own.
        setenv("IICADJUST_RECORDS", "none", 1);
        plat::reset_for_tests();
        reset_globals();
    }
    void TearDown() override {
        std::filesystem::current_path(old_cwd_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Writes a file into the scratch folder.
    void write_file(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    std::string read_file(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const std::filesystem::path& dir() const { return dir_; }
    // The demo model, and a work file that names it.
    void write_demo_model() {
        std::ifstream in(IIC_SOURCE_DIR "/demo/DEMO.SFD", std::ios::binary);
        write_file("DEMO.SFD", std::string(std::istreambuf_iterator<char>(in), {}));
        write_file("MNT.WRK", "DEMO.SFD\r\n");
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path old_cwd_;
};
