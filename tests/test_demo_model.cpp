// The shipped demo model: built from its text, loadable, believable, and with
// an EDID block that edid-decode accepts.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "command.h"
#include "fileio.h"
#include "fixture.h"

namespace {

// IIC_SOURCE_DIR is a string literal that joins with "/demo/" at compile time. The closing slash
// matters, because the tests append bare file names.
const std::string demo_dir = IIC_SOURCE_DIR "/demo/";

class DemoModelTest : public ProgramTest {
protected:
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
    // string rather than an error, so the tests that use the bytes directly assert the size first.
    static std::string read_path(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Loads the shipped demo through the work file, as the program starts.
    void load_demo() {
        // Both files must be in the test's folder before model_set runs: the work file leads to
        // the model, and the model is then read by name.
        write_file("MNT.WRK", read_path(demo_dir + "MNT.WRK"));
        write_file("DEMO.SFD", read_path(demo_dir + "DEMO.SFD"));
        // This Enter would answer a pop-up during loading. A clean load leaves it in the queue,
        // which is how the loading test notices a pop-up.
        plat::push_key(key::Enter);
        model_set(0);
    }
};

TEST_F(DemoModelTest, ShippedFileIsWhatTheShippedTextBuilds) {
    const CommandResult r = run_command(std::string(IIC_EXECUTABLE " model build ") + demo_dir +
                                        "DEMO.toml " + (dir() / "OUT.SFD").string());
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string built = read_file("OUT.SFD");
    ASSERT_EQ(built.size(), size_t(SFD_SIZE));
    // Comparing inside EXPECT_TRUE prints the rebuild hint on a mismatch, not two binary strings.
    EXPECT_TRUE(built == read_path(demo_dir + "DEMO.SFD"))
        << "demo/DEMO.SFD is stale: iicadjust model build demo/DEMO.toml demo/DEMO.SFD";
}

TEST_F(DemoModelTest, EdidPassesEdidDecodeWithoutWarnings) {
    const std::string model = read_path(demo_dir + "DEMO.SFD");
    // The size has to hold before the cut below: substr throws when its start lies past the end
    // and returns fewer bytes when the file is short.
    ASSERT_EQ(model.size(), size_t(SFD_SIZE));
    // The block is bytes 885 to 1012 of the model file, 128 in all, the size of a base EDID block.
    write_file("edid.bin", model.substr(885, 128));
    const CommandResult r = run_command("edid-decode -c " + (dir() / "edid.bin").string());
    const std::string& output = r.output;
    EXPECT_EQ(r.status, 0) << "edid-decode must be installed and accept the block:\n" << output;
    // Warnings are searched for in the text as well, so the exit status is not the only evidence.
    EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
    EXPECT_NE(output.find("EDID Structure Version & Revision: 1.3"), std::string::npos) << output;
    EXPECT_NE(output.find("Analog display"), std::string::npos) << output;
}

TEST_F(DemoModelTest, LoadsThroughTheWorkFileWithLiveAdjustmentOn) {
    load_demo();
    EXPECT_STREQ(workname, "DEMO.SFD");
    // The name is right-aligned in twelve cells: four blanks and the eight characters of DEMO.SFD.
    EXPECT_EQ(plat::text_at(45, 0, 12), "    DEMO.SFD");
    EXPECT_EQ(plat::keys_pending(), 1U) << "no pop-up";
    EXPECT_TRUE(plat::waits().empty()) << "no pop-up";
    EXPECT_NE(FDATA.ADJ_Data[0][25], 0xFF);
    EXPECT_EQ(NON_LINE_ADJ, 1);
}

// The values the adjustment screens would show lie inside their bars, and the
// commands they send are real controls, clear of the fixed command codes.
TEST_F(DemoModelTest, ItemsGeometryAndColoursAreConsistent) {
    load_demo();
    const uint8_t fixed_codes[] = {0xF1, 0xFA, 0xFC, 0xFD, 0xF3, 0xF4, 0xF7, 0xF5, 0xEA};
    for (int k = 0; k <= 18; ++k) {
        SCOPED_TRACE("item " + std::to_string(k));
        const uint8_t code = FDATA.ADJ_Data[0][k];
        EXPECT_NE(code, 0);
        for (uint8_t f : fixed_codes) EXPECT_NE(code, f);
        EXPECT_GE(FDATA.ADJ_Data[2][k], 31) << "a bar needs a scale of at least one";
    }
    for (int m = 1; m <= 29; ++m)
        for (int i = 0; i < 6; ++i) {
            // Row 0 holds the base values and mode m adds row m - 1 to them. Mode 5, for example,
            // is row 0 plus row 4. Mode 1 is the base alone; without the special case it would
            // count row 0 twice.
            const int v = FDATA.Cal_Mnt[0][i] + (m == 1 ? 0 : FDATA.Cal_Mnt[m - 1][i]);
            EXPECT_GE(v, 0) << "mode " << m << " item " << i;
            EXPECT_LE(v, FDATA.ADJ_Data[2][i]) << "mode " << m << " item " << i;
        }
    // Items 0 to 5 are covered by the mode loop above, and this table places items 6 to 18. An
    // item can have several cells: item 13 is stored in rows 0 and 3, and each must fit the same
    // maximum.
    struct Stored {
        int item, row, col;
    } stored[] = {{6, 11, 0}, {7, 11, 1}, {8, 12, 0}, {9, 12, 1}, {10, 8, 0},
                  {11, 8, 1}, {12, 9, 0}, {13, 0, 0}, {13, 3, 0}, {14, 2, 0},
                  {14, 5, 0}, {15, 6, 0}, {15, 6, 1}, {16, 0, 1}, {16, 3, 1},
                  {17, 1, 1}, {17, 4, 1}, {18, 7, 0}, {18, 7, 1}};
    for (const Stored& s : stored)
        EXPECT_LE(FDATA.Color_Data[s.row][s.col], FDATA.ADJ_Data[2][s.item])
            << "item " << s.item << " in Color_Data[" << s.row << "][" << s.col << "]";
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(std::isprint(FDATA.MANUFAC_Data[i][0])) << "vendor " << i;
        EXPECT_TRUE(std::isprint(FDATA.MANUFAC_Data[i][1])) << "model " << i;
    }
}

// Every mode in use lies inside the range limits the EDID block announces.
TEST_F(DemoModelTest, ModesInUseFitTheEdidRangeLimits) {
    load_demo();
    const uint8_t* limits = nullptr;
    // The four 18-byte descriptors of an EDID block start at 54, 72, 90 and 108.
    for (int d = 54; d < 126; d += 18) {
        const uint8_t* desc = FDATA.DDC_Data.DATA + d;
        // Two leading zero bytes mark a display descriptor instead of a timing, and tag 0xFD marks
        // the range limits.
        if (desc[0] == 0 && desc[1] == 0 && desc[3] == 0xFD) limits = desc;
    }
    ASSERT_NE(limits, nullptr) << "no range limits descriptor";
    int in_use = 0;
    for (int m = 0; m < 30; ++m) {
        const Mode_Save& s = FDATA.MData[m];
        if (!s.Work) continue;
        ++in_use;
        SCOPED_TRACE("mode " + std::to_string(m + 1));
        EXPECT_EQ(s.Fac_Usr, 1);
        // The record is packed: copy the floats out before comparing.
        float khz, hz;
        std::memcpy(&khz, &s.Frequency[0], sizeof khz);
        std::memcpy(&hz, &s.Frequency[1], sizeof hz);
        // Bytes 7 and 8 are the lowest and highest horizontal rate in kHz, 5 and 6 the vertical
        // ones in Hz. A mode exactly on a limit passes.
        EXPECT_GE(khz, limits[7]);
        EXPECT_LE(khz, limits[8]);
        EXPECT_GE(hz, limits[5]);
        EXPECT_LE(hz, limits[6]);
        EXPECT_GE(s.Polarity, 0);
        EXPECT_LE(s.Polarity, 3);
    }
    // Unused modes are skipped, so without this count a model with no modes at all would pass.
    EXPECT_GE(in_use, 10);
}

}  // namespace
