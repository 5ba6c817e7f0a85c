// The records' page's arithmetic alone: times read with and without their
// zone, days and shifts by the local clock (across midnight and the clock's
// changes), the parameters' forms, where the server listens, and the
// control limits and capability.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "params.h"
#include "serve_harness.h"
#include "server.h"
#include "spc.h"
#include "times.h"

namespace {

using serve::local_text;
using serve::utc_text;

// Every case on the clock of Berlin, which changes to summer time on
// 2026-03-29 (02:00 becomes 03:00) and back on 2026-10-25 (03:00 becomes
// 02:00).
class LocalClock : public ::testing::Test {
protected:
    // The assertion is fatal, so if the default shifts cannot be read the test body does not run
    // with an empty shifts_. The tests below count on these defaults starting shifts at 06:00,
    // 14:00 and 22:00.
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(serve::read_shifts(serve::DEFAULT_SHIFTS, shifts_, why)) << why;
    }
    // Text without a zone goes through the local clock, so the result depends on zone_ being in
    // force. A refused text is reported with EXPECT_TRUE because ASSERT_TRUE cannot be used in a
    // function that returns a value; the test then goes on with whatever t holds, which starts as
    // 0.
    std::time_t at(const std::string& text) {
        std::time_t t = 0;
        std::string why;
        EXPECT_TRUE(serve::read_time(text, t, why)) << text << ": " << why;
        return t;
    }
    // As a member it is constructed before SetUp runs and destroyed after the test body, so both
    // see the same zone whatever the machine's own setting.
    ScopedZone zone_{"Europe/Berlin"};
    serve::Shifts shifts_;
};

TEST_F(LocalClock, TimesAreReadWithTheirZoneOrOnTheLocalClock) {
    // The expected side is in UTC, so a wrong offset cannot cancel itself out. The skipped 02:30
    // is counted with the winter offset: 02:30 less one hour is 01:30Z, which the clock shows as
    // 03:30. The doubled 02:30 takes the summer offset, giving 00:30Z. An offset in the text is
    // subtracted, so 06:00-0530 becomes 11:30Z.
    const struct {
        const char* text;
        const char* utc;
    } cases[] = {
        {"2026-03-10", "2026-03-09T23:00:00Z"},           // local midnight, winter
        {"2026-07-01", "2026-06-30T22:00:00Z"},           // local midnight, summer
        {"2026-03-29T01:30", "2026-03-29T00:30:00Z"},     // before the change
        {"2026-03-29T06:00:00", "2026-03-29T04:00:00Z"},  // after it
        {"2026-03-29T02:30:00", "2026-03-29T01:30:00Z"},  // skipped: the hour after
        {"2026-10-25T02:30:00", "2026-10-25T00:30:00Z"},  // shown twice: the first
        {"2026-03-29T06:00:00Z", "2026-03-29T06:00:00Z"},
        {"2026-03-29t06:00:00z", "2026-03-29T06:00:00Z"},
        {"2026-03-29T06:00:00+02:00", "2026-03-29T04:00:00Z"},
        {"2026-03-29T06:00:00 02:00", "2026-03-29T04:00:00Z"},  // a '+' decoded as a space
        {"2026-03-29T06:00:00-0530", "2026-03-29T11:30:00Z"},
        {"2026-03-29T06:00+05", "2026-03-29T01:00:00Z"},
        {"2026-03-29T06:00:00.123Z", "2026-03-29T06:00:00Z"},
        {"2026-03-29 06:00Z", "2026-03-29T06:00:00Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_text(at(c.text)), c.utc) << c.text;
}

TEST_F(LocalClock, AnythingElseIsRefusedWithTheFormsItTakes) {
    // The list mixes broken forms with well-formed text whose values are out of range: 2025 is no
    // leap year, April has 30 days, 1969 lies before the epoch, and an offset of 24 hours is too
    // large. A time needs its minutes, and a fraction or an offset that has been begun must be
    // completed.
    const char* refused[] = {"",
                             "yesterday",
                             "2026-3-10",
                             "2025-02-29",
                             "2026-04-31",
                             "2026-13-01",
                             "1969-12-31",
                             "2026-03-29T24:00",
                             "2026-03-29T06:60",
                             "2026-03-29T06:00:61",
                             "2026-03-29T06",
                             "2026-03-29T06:00:00.",
                             "2026-03-29T06:00:00+",
                             "2026-03-29T06:00:00+02:",
                             "2026-03-29T06:00:00+24:00",
                             "2026-03-29T06:00:00Zjunk",
                             "2026-03-29X06:00"};
    for (const char* text : refused) {
        std::time_t t = 0;
        std::string why;
        // The message is declared anew for each text, so the check after this one cannot pass on
        // words left by an earlier refusal.
        EXPECT_FALSE(serve::read_time(text, t, why)) << text;
        EXPECT_NE(why.find("YYYY-MM-DDTHH:MM[:SS]"), std::string::npos) << why;
    }
}

TEST_F(LocalClock, TimesAreWrittenWithTheirOffset) {
    // The clock changes at 01:00Z on that day, so 04:00Z is already at +02:00, while 23:00Z the
    // evening before is local midnight still at +01:00. The local date there is one day ahead of
    // the UTC date.
    EXPECT_EQ(local_text(at("2026-03-29T04:00:00Z")), "2026-03-29T06:00:00+02:00");
    EXPECT_EQ(local_text(at("2026-03-28T23:00:00Z")), "2026-03-29T00:00:00+01:00");
    EXPECT_EQ(serve::local_date(at("2026-03-28T23:00:00Z")), "2026-03-29");
}

// The shift that holds a time, from the starts of IICADJUST_SHIFTS.
TEST_F(LocalClock, ShiftsRunAcrossMidnightAndTheClocksChanges) {
    // A shift holds its start but not its end: 14:00 sharp belongs to the shift that begins then.
    // A time before the day's first start, such as 05:59, belongs to the shift begun at 22:00 the
    // day before.
    const struct {
        const char* time;
        const char* since;
        const char* until;
        const char* label;
    } cases[] = {
        {"2026-03-10T14:00", "2026-03-10T14:00:00+01:00", "2026-03-10T22:00:00+01:00",
         "shift 14:00-22:00"},
        {"2026-03-10T05:59", "2026-03-09T22:00:00+01:00", "2026-03-10T06:00:00+01:00",
         "shift 22:00-06:00"},
        {"2026-03-10T23:10", "2026-03-10T22:00:00+01:00", "2026-03-11T06:00:00+01:00",
         "shift 22:00-06:00"},
        // Seven hours the night the clock goes forward, nine when it goes back.
        {"2026-03-29T03:30", "2026-03-28T22:00:00+01:00", "2026-03-29T06:00:00+02:00",
         "shift 22:00-06:00"},
        {"2026-10-25T02:30", "2026-10-24T22:00:00+02:00", "2026-10-25T06:00:00+01:00",
         "shift 22:00-06:00"},
    };
    for (const auto& c : cases) {
        const serve::Range shift = serve::shift_at(shifts_, at(c.time));
        EXPECT_EQ(local_text(shift.since), c.since) << c.time;
        EXPECT_EQ(local_text(shift.until), c.until) << c.time;
        EXPECT_EQ(shift.label, c.label) << c.time;
    }
    // The difference counts real seconds, not hours on the clock face. In March 22:00+01:00 is
    // 21:00Z and 06:00+02:00 is 04:00Z, seven hours; in October the same clock times are 20:00Z
    // and 05:00Z, nine hours.
    EXPECT_EQ(serve::shift_at(shifts_, at("2026-03-29T03:30")).until -
                  serve::shift_at(shifts_, at("2026-03-29T03:30")).since,
              7 * 3600);
    EXPECT_EQ(serve::shift_at(shifts_, at("2026-10-25T02:30")).until -
                  serve::shift_at(shifts_, at("2026-10-25T02:30")).since,
              9 * 3600);
}

TEST_F(LocalClock, OneShiftADayRunsFromItsStartToTheNext) {
    serve::Shifts one;
    std::string why;
    ASSERT_TRUE(serve::read_shifts("07:30", one, why)) << why;
    // 07:00 comes before the day's only start, so the shift that holds it began at 07:30 the day
    // before. That one start also serves as the end, which is why the label repeats it.
    const serve::Range shift = serve::shift_at(one, at("2026-03-10T07:00"));
    EXPECT_EQ(local_text(shift.since), "2026-03-09T07:30:00+01:00");
    EXPECT_EQ(local_text(shift.until), "2026-03-10T07:30:00+01:00");
    EXPECT_EQ(shift.label, "shift 07:30-07:30");
}

TEST_F(LocalClock, TheOfferedSpansFollowTheLocalDayAndShift) {
    const std::vector<serve::Range> ranges = serve::offered_ranges(shifts_, at("2026-03-29T07:00"));
    // The loop below indexes expected by the position in ranges, so a longer list would read past
    // the table. The order counts too: the report's tests take the first range as today.
    ASSERT_EQ(ranges.size(), 4u);
    // Today runs from 23:00Z to 22:00Z, 23 hours, so its end cannot be had by adding 24 hours to
    // its start. The previous shift ends exactly where the current one starts.
    const struct {
        const char* name;
        const char* since;
        const char* until;
    } expected[] = {
        {"today", "2026-03-29T00:00:00+01:00", "2026-03-30T00:00:00+02:00"},
        {"yesterday", "2026-03-28T00:00:00+01:00", "2026-03-29T00:00:00+01:00"},
        {"shift", "2026-03-29T06:00:00+02:00", "2026-03-29T14:00:00+02:00"},
        {"previous-shift", "2026-03-28T22:00:00+01:00", "2026-03-29T06:00:00+02:00"},
    };
    for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(ranges[i].name, expected[i].name);
        EXPECT_EQ(local_text(ranges[i].since), expected[i].since) << expected[i].name;
        EXPECT_EQ(local_text(ranges[i].until), expected[i].until) << expected[i].name;
    }
    EXPECT_EQ(ranges[0].label, "today, 2026-03-29");
    EXPECT_EQ(ranges[3].label, "previous shift 22:00-06:00");
}

TEST_F(LocalClock, DaysAreLocalAndCutToTheSpan) {
    const std::vector<serve::Range> days =
        serve::local_days(at("2026-03-28T12:00"), at("2026-03-30T12:00"));
    // Fatal, since the lines below index three elements.
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[0].label, "2026-03-28");
    // The first and last days are cut at noon, leaving twelve hours each. The middle day is whole,
    // yet has 23 hours because the clock goes forward in it.
    EXPECT_EQ(days[0].until - days[0].since, 12 * 3600);
    EXPECT_EQ(days[1].label, "2026-03-29");
    EXPECT_EQ(days[1].until - days[1].since, 23 * 3600);
    EXPECT_EQ(local_text(days[2].since), "2026-03-30T00:00:00+02:00");
    EXPECT_EQ(days[2].until - days[2].since, 12 * 3600);
    // A span whose end equals its start has no days, rather than one of zero length.
    EXPECT_TRUE(serve::local_days(at("2026-03-10T06:00"), at("2026-03-10T06:00")).empty());
}

TEST(ServeShifts, TheSettingIsReadOrRefusedByName) {
    serve::Shifts shifts;
    std::string why;
    EXPECT_TRUE(serve::read_shifts(" 06:00 , 14:00,22:00 ", shifts, why)) << why;
    // Starts are kept as minutes after midnight: 14:00 is 14 * 60 = 840. Blanks around the entries
    // are dropped.
    EXPECT_EQ(shifts.starts, (std::vector<int>{360, 840, 1320}));
    EXPECT_TRUE(serve::read_shifts("00:00", shifts, why)) << why;
    // Starts must rise strictly, so an earlier or a repeated one is refused, as are an empty
    // entry, a one-digit hour and 24:00.
    for (const char* bad : {"", "6:00", "06:00,05:00", "06:00,06:00", "24:00", "06:00,,14:00",
                            "06:00;14:00", "06:0x"})
        EXPECT_FALSE(serve::read_shifts(bad, shifts, why)) << bad;
    setenv(serve::SHIFTS_SETTING, "late", 1);
    EXPECT_FALSE(serve::shifts_from_env(shifts, why));
    // Searching backwards from position 0 can match only at the beginning, so this checks that the
    // message opens with the setting's name and the refused text.
    EXPECT_EQ(why.rfind("IICADJUST_SHIFTS: 'late' is not", 0), 0u) << why;
    // The environment belongs to the whole process, so the bad value has to go before the next
    // read, which must then fall back to the three default starts.
    unsetenv(serve::SHIFTS_SETTING);
    EXPECT_TRUE(serve::shifts_from_env(shifts, why));
    EXPECT_EQ(shifts.starts.size(), 3u);
}

TEST(ServeParams, UnitsAreManufacturerProductAndSerial) {
    serve::UnitId unit;
    ASSERT_TRUE(serve::read_unit("DTR1795/12", unit));
    // The four digits after the manufacturer are hexadecimal, while the serial is decimal.
    EXPECT_EQ(unit, (serve::UnitId{"DTR", 0x1795, 12}));
    ASSERT_TRUE(serve::read_unit("ABCff0a/4294967295", unit));
    // Lower-case product digits are accepted but written back in upper case. The serial here is
    // 2^32 - 1, the largest that fits 32 bits; the list below refuses the next number up.
    EXPECT_EQ(serve::unit_text(unit), "ABCFF0A/4294967295");
    // A serial of zero or with a leading zero is refused, and so are a lower-case manufacturer and
    // a product of five digits.
    for (const char* bad : {"", "DTR1795", "DTR1795/", "DTR1795/0", "DTR1795/012", "dtr1795/12",
                            "DTR17951/2", "DTR179G/12", "DTR1795/4294967296", "DTR1795/12/3",
                            "DTR1795/99999999999", "DTR1795/-1", "DTR1795/1 2"})
        EXPECT_FALSE(serve::read_unit(bad, unit)) << bad;
}

TEST(ServeListen, AnAddressAndAPortOrARefusalWithTheForms) {
    const struct {
        const char* text;
        const char* host;
        int port;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080, true},
        {"127.3.4.5:1", "127.3.4.5", 1, true},
        {"[::1]:8081", "::1", 8081, true},
        {"localhost:0", "localhost", 0, true},
        {"0.0.0.0:8080", "0.0.0.0", 8080, false},
        {"[::]:80", "::", 80, false},
        {"192.168.1.20:65535", "192.168.1.20", 65535, false},
        {"line-7.factory:8080", "line-7.factory", 8080, false},
    };
    for (const auto& c : cases) {
        serve::Listen listen;
        std::string why;
        ASSERT_TRUE(serve::read_listen(c.text, listen, why)) << c.text << ": " << why;
        EXPECT_EQ(listen.host, c.host);
        EXPECT_EQ(listen.port, c.port);
        EXPECT_EQ(serve::loopback_host(listen.host), c.loopback) << c.text;
    }
    // An IPv6 address needs its brackets, as otherwise its last colon cannot be told from the one
    // before the port. Brackets around a name are refused as well.
    for (const char* bad :
         {"", "8080", ":8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:80a",
          "[::1:8080", "::1:8080", "[nothost]:80", "a b:80", "127.0.0.1:-1"}) {
        serve::Listen listen;
        std::string why;
        EXPECT_FALSE(serve::read_listen(bad, listen, why)) << bad;
        EXPECT_NE(why.find("ADDR:PORT"), std::string::npos);
    }
    // The port comes from the second argument, not from the 0 in the listen setting, and the
    // brackets are put back around the IPv6 address.
    EXPECT_EQ(serve::page_address({"::1", 0}, 8081), "http://[::1]:8081/");
}

// Individuals and moving-range limits at three sigma from the mean moving
// range, and capability against target +- tolerance.
TEST(ServeSpc, LimitsAndCapabilityFromTheMeanMovingRange) {
    // The arguments are the number of points, their mean, the mean moving range, the target and
    // the tolerance. Here the limits come to 0.30266 and 0.29734, and the moving range's upper
    // limit to 0.003267.
    const serve::AxisFigures centred = serve::axis_figures(10, 0.300, 0.001, 0.300, 0.004);
    EXPECT_DOUBLE_EQ(*centred.ucl, 0.300 + 2.66 * 0.001);
    EXPECT_DOUBLE_EQ(*centred.lcl, 0.300 - 2.66 * 0.001);
    EXPECT_DOUBLE_EQ(*centred.mr_ucl, 3.267 * 0.001);
    // Dividing the mean moving range by 1.128 estimates sigma, about 0.000887. The tolerance band
    // of 0.008 over six sigma then gives a Cp of about 1.504, and a centred mean makes Cpk equal
    // to it.
    const double sigma = 0.001 / 1.128;
    EXPECT_NEAR(*centred.cp, 0.008 / (6 * sigma), 1e-12);
    EXPECT_NEAR(*centred.cpk, *centred.cp, 1e-12);
    // Off centre: Cpk from the nearer limit.
    const serve::AxisFigures off = serve::axis_figures(10, 0.302, 0.001, 0.300, 0.004);
    // The upper tolerance limit is 0.304, so 0.002 remains above the mean and Cpk falls to about
    // 0.752, half of Cp. Cp itself ignores where the mean lies and stays as it was.
    EXPECT_NEAR(*off.cpk, 0.002 / (3 * sigma), 1e-12);
    EXPECT_NEAR(*off.cp, *centred.cp, 1e-12);
    // Beyond the tolerance: a negative Cpk.
    EXPECT_LT(*serve::axis_figures(10, 0.305, 0.001, 0.300, 0.004).cpk, 0);
    // One point has no moving range; no spread, or no one aim, no capability.
    EXPECT_FALSE(serve::axis_figures(1, 0.3, 0, 0.3, 0.004).ucl);
    // Five equal points do have a moving range, of zero, so the control limits exist and fall
    // together on the mean. Capability would divide by a sigma of zero and is left empty instead.
    const serve::AxisFigures flat = serve::axis_figures(5, 0.3, 0, 0.3, 0.004);
    EXPECT_DOUBLE_EQ(*flat.ucl, 0.3);
    EXPECT_FALSE(flat.cp);
    EXPECT_FALSE(serve::axis_figures(5, 0.3, 0.001, std::nullopt, 0.004).cpk);
    // Control limits need no target, so they are still given when capability cannot be.
    EXPECT_TRUE(serve::axis_figures(5, 0.3, 0.001, std::nullopt, 0.004).ucl);
}

}  // namespace
