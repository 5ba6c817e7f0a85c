// The commands as an operator runs them: the built program in a scratch
// folder, with its exit status, standard output and standard error.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "command.h"
#include "program_run.h"
#include "fixture.h"

namespace {

const std::string demo_dir = IIC_SOURCE_DIR "/demo/";

class CommandsTest : public ProgramTest {
protected:
    static std::string read_path(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Runs `iicadjust ARGS` in the scratch folder, with no terminal.
    Outcome iicadjust(const std::string& args) { return run_program(dir(), "TERM=dumb", args); }
    // Runs edid-decode -c on a file of the scratch folder; its status.
    int edid_decode(const std::string& name, std::string& report) {
        const CommandResult r = run_command("edid-decode -c '" + (dir() / name).string() + "'");
        report = r.output;
        return r.status;
    }
    void put_demo() { write_file("DEMO.SFD", read_path(demo_dir + "DEMO.SFD")); }
    std::string demo_edid() { return read_path(demo_dir + "DEMO.SFD").substr(885, 128); }
    // Names in the scratch folder other than the runs' own files.
    std::vector<std::string> listing() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir())) {
            const std::string n = e.path().filename().string();
            if (n != ".out" && n != ".err") names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(CommandsTest, HelpAndVersionGoToStandardOutput) {
    const Outcome version = iicadjust("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("iicadjust ", 0), 0U) << version.out;
    const Outcome help = iicadjust("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("model"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("edid"), std::string::npos) << help.out;
    const Outcome verb_help = iicadjust("edid import --help");
    EXPECT_EQ(verb_help.status, 0);
    EXPECT_NE(verb_help.out.find("IN.bin"), std::string::npos) << verb_help.out;
    EXPECT_EQ(help.err + version.err + verb_help.err, "");
}

// The version alone is answered before the verbs are made: the same line
// as the version flag among other words prints, and no success where it
// cannot be written.
TEST_F(CommandsTest, VersionAloneIsTheFlagsLine) {
    const Outcome alone = iicadjust("--version");
    const Outcome among = iicadjust("--version --json");
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(among.status, 0);
    EXPECT_EQ(alone.out, among.out);
    EXPECT_EQ(alone.err, "");
    for (const char* lost : {">/dev/full", ">&-"}) {
        SCOPED_TRACE(lost);
        const Outcome r = iicadjust(std::string("--version ") + lost);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("iicadjust: standard output"), std::string::npos) << r.err;
    }
}

// A command line the program does not know: usage on standard error,
// status 2, nothing done.  Asked for JSON, even where no verb takes it, the
// run still gives its one document.
TEST_F(CommandsTest, UnknownCommandsAndOptionsAreUsageErrors) {
    put_demo();
    const struct {
        const char* args;
        const char* says;
    } cases[] = {
        {"frobnicate", "unknown command \"frobnicate\""},
        {"--frob", "unknown option \"--frob\""},
        {"model", "A subcommand is required"},
        {"model show DEMO.SFD extra", "not expected"},
        {"model build only.toml", "FILE.SFD is required"},
        {"edid export", "OUT.bin is required"},
        {"edid import --json x.bin", "--json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = iicadjust(c.args);
        EXPECT_EQ(r.status, 2);
        if (std::string(c.args).find("--json") == std::string::npos) EXPECT_EQ(r.out, "");
        else EXPECT_EQ(r.json()["result"], "usage error");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage: iicadjust"), std::string::npos) << r.err;
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"DEMO.SFD"});
}

// show and build through the program: the same file back, without terminal
// output, and the model MNT.WRK names when none is given.
TEST_F(CommandsTest, ShowThenBuildGivesTheSameFile) {
    put_demo();
    write_file("MNT.WRK", "DEMO.DAT\n");
    const Outcome show = iicadjust("model show");
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.err, "");
    EXPECT_EQ(show.out.find('\x1b'), std::string::npos) << "no terminal control";
    write_file("demo.toml", show.out);
    const Outcome build = iicadjust("model build demo.toml NEW.SFD");
    ASSERT_EQ(build.status, 0) << build.err;
    EXPECT_TRUE(read_file("NEW.SFD") == read_file("DEMO.SFD"));
    const Outcome piped =
        iicadjust("model show DEMO.SFD | " IIC_EXECUTABLE " model build - PIPED.SFD");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(read_file("PIPED.SFD") == read_file("DEMO.SFD"));
}

TEST_F(CommandsTest, ShowWithoutAModelSaysSo) {
    const Outcome no_work_file = iicadjust("model show");
    EXPECT_EQ(no_work_file.status, 1);
    EXPECT_NE(no_work_file.err.find("MNT.WRK"), std::string::npos) << no_work_file.err;
    const Outcome missing = iicadjust("model show GONE.SFD");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("GONE.SFD: No such file"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, "");
}

// A faulty text: file, line and column on standard error, status 1, and
// the model file exactly as it was, with no temporary file left.
TEST_F(CommandsTest, BadTextLeavesTheModelUntouched) {
    put_demo();
    const std::string before = read_file("DEMO.SFD");
    write_file("bad.toml", "[colour]\nRed-1 = { DRIVE = 0x12 }\nBlue-1 = { BIAS = 0x100 }\n");
    const Outcome r = iicadjust("model build bad.toml DEMO.SFD");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad.toml:3:19: expected a byte from 0x00 to 0xFF, found 256"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(read_file("DEMO.SFD") == before);
    EXPECT_EQ(listing(), (std::vector<std::string>{"DEMO.SFD", "bad.toml"}));
    write_file("short.toml", "[colour]\nRed-1 = { DRIVE = 0x12 }\n");
    ASSERT_EQ(iicadjust("model build short.toml DEMO.SFD").status, 0);
    const std::string after = read_file("DEMO.SFD");
    ASSERT_EQ(after.size(), before.size());
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); ++i) changed += after[i] != before[i];
    EXPECT_EQ(changed, 1U) << "a short text changes one byte";
    EXPECT_EQ(after[1013], '\x12');
}

// Export writes the block as stored; edid-decode takes it.
TEST_F(CommandsTest, ExportedEdidIsTheStoredBlock) {
    put_demo();
    write_file("MNT.WRK", "DEMO.SFD\n");
    const Outcome r = iicadjust("edid export demo.bin");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file("demo.bin") == demo_edid());
    std::string report;
    EXPECT_EQ(edid_decode("demo.bin", report), 0) << report;
}

// `edid export MODEL.SFD` with OUT.bin forgotten takes the model as OUT.bin:
// neither the model read nor another model file is replaced by the block.
TEST_F(CommandsTest, ExportNeverWritesOverAModelFile) {
    put_demo();
    write_file("MNT.WRK", "DEMO.SFD\n");
    const std::string demo = read_file("DEMO.SFD");
    write_file("OTHER.SFD", demo);
    for (const char* args :
         {"edid export DEMO.SFD", "edid export OTHER.SFD", "edid export DEMO.SFD DEMO.SFD"}) {
        SCOPED_TRACE(args);
        const Outcome r = iicadjust(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("is a model file and was left as it was"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file("DEMO.SFD") == demo);
        EXPECT_TRUE(read_file("OTHER.SFD") == demo);
    }
    write_file("old.bin", std::string(128, '\x01'));
    ASSERT_EQ(iicadjust("edid export DEMO.SFD old.bin").status, 0) << "a .bin is replaced";
    EXPECT_TRUE(read_file("old.bin") == demo_edid());
}

// Import of a 128-byte and of a 256-byte file (the base block kept, its
// extension count cleared): the model's block passes edid-decode as the
// source did, with the checksum set as the EDID editor sets it.
TEST_F(CommandsTest, ImportedEdidPassesEdidDecodeWhereTheSourceDid) {
    std::string base = demo_edid();
    base[126] = 1;  // one extension block follows
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i) sum += static_cast<uint8_t>(base[size_t(i)]);
    base[127] = static_cast<char>((256 - sum % 256) % 256);
    std::string extension(128, '\0');  // CTA-861 with a video capability block
    const char cta[] = {0x02, 0x03, 0x07, char(0x80), char(0xE2), 0x00, 0x4A};
    std::copy(cta, cta + sizeof cta, extension.begin());
    sum = 0;
    for (int i = 0; i < 127; ++i) sum += static_cast<uint8_t>(extension[size_t(i)]);
    extension[127] = static_cast<char>((256 - sum % 256) % 256);
    std::string plain = demo_edid();
    plain[127] = 0x00;  // a wrong checksum, which import corrects

    const struct {
        const char* name;
        std::string bytes;
    } sources[] = {{"plain.bin", plain}, {"extended.bin", base + extension}};
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        write_file(s.name, s.bytes);
        std::string report;
        if (s.bytes.size() == 256) {
            ASSERT_EQ(edid_decode(s.name, report), 0) << report;
        }
        put_demo();
        const Outcome in = iicadjust(std::string("edid import ") + s.name + " DEMO.SFD");
        ASSERT_EQ(in.status, 0) << in.err;
        ASSERT_EQ(iicadjust("edid export DEMO.SFD back.bin").status, 0);
        EXPECT_TRUE(read_file("back.bin") == demo_edid()) << "the demo's own block once corrected";
        EXPECT_EQ(edid_decode("back.bin", report), 0) << report;
    }
}

TEST_F(CommandsTest, EdidFilesOfOtherSizesAreRefused) {
    put_demo();
    const std::string before = read_file("DEMO.SFD");
    for (const size_t size : {size_t(0), size_t(100), size_t(129), size_t(384)}) {
        SCOPED_TRACE(size);
        write_file("odd.bin", std::string(size, '\x01'));
        const Outcome r = iicadjust("edid import odd.bin DEMO.SFD");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("odd.bin: holds " + std::to_string(size) + " bytes"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(read_file("DEMO.SFD") == before);
    }
}

}  // namespace
