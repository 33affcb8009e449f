#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "position/positions.hpp"

namespace zorvi::position {
namespace {

struct Service {
    std::vector<PositionStatus> published;
    Positions positions{[this](const PositionStatus& s) { published.push_back(s); }};
};

Fix fix_at(PositionSource source, double lat, double lon, std::int64_t time = 1'000) {
    Fix f;
    f.source = source;
    f.lat = lat;
    f.lon = lon;
    f.time = time;
    return f;
}

TEST(Positions, Rules) {
    using S = PositionSource;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(Positions&)> act;
        std::function<void(const PositionStatus&)> check;
        std::size_t publishes;
    };
    const Case cases[] = {
        {"lat 90 lon -180 is kept",
         [](Positions& p) {
             p.set_source_on(S::usb);
             p.accept_fix(fix_at(S::usb, 90, -180));
         },
         [](const PositionStatus& s) {
             ASSERT_TRUE(s.of(S::usb).fix);
             EXPECT_EQ(s.of(S::usb).fix->lat, 90);
             EXPECT_EQ(s.of(S::usb).fix->lon, -180);
         },
         1},
        {"lat 90.000001 is dropped",
         [](Positions& p) {
             p.set_source_on(S::usb);
             p.accept_fix(fix_at(S::usb, 90.000001, 0));
         },
         [](const PositionStatus& s) { EXPECT_FALSE(s.of(S::usb).fix); }, 0},
        {"a longitude that is not a number is dropped",
         [nan](Positions& p) {
             p.set_source_on(S::computer);
             p.accept_fix(fix_at(S::computer, 10, nan));
             p.accept_fix(fix_at(S::computer, nan, 10));
         },
         [](const PositionStatus& s) { EXPECT_FALSE(s.of(S::computer).fix); }, 0},
        {"a fix for an off source is dropped with no event",
         [](Positions& p) { p.accept_fix(fix_at(S::radio, 1, 2)); },
         [](const PositionStatus& s) { EXPECT_FALSE(s.of(S::radio).fix); }, 0},
        {"an error for an off source is dropped with no event",
         [](Positions& p) { p.set_position_error(S::radio, "No radio connected"); },
         [](const PositionStatus& s) { EXPECT_FALSE(s.of(S::radio).error); }, 0},
        {"an error keeps the fix, the next fix clears it",
         [](Positions& p) {
             p.set_source_on(S::usb);
             p.accept_fix(fix_at(S::usb, 1, 2));
             p.set_usb_detail("/dev/ttyACM0 at 9600 baud");
             p.set_position_error(S::usb, "trouble");
         },
         [](const PositionStatus& s) {
             EXPECT_EQ(s.of(S::usb).error, "trouble");
             ASSERT_TRUE(s.of(S::usb).fix);
             EXPECT_EQ(s.of(S::usb).fix->lat, 1);
             EXPECT_EQ(s.of(S::usb).detail, "/dev/ttyACM0 at 9600 baud");
         },
         2},
        {"the next fix clears the error and keeps the detail",
         [](Positions& p) {
             p.set_source_on(S::usb);
             p.set_usb_detail("/dev/ttyACM0 at 9600 baud");
             p.set_position_error(S::usb, "trouble");
             p.accept_fix(fix_at(S::usb, 3, 4));
         },
         [](const PositionStatus& s) {
             EXPECT_FALSE(s.of(S::usb).error);
             EXPECT_EQ(s.of(S::usb).fix->lat, 3);
             EXPECT_EQ(s.of(S::usb).detail, "/dev/ttyACM0 at 9600 baud");
         },
         2},
        {"a user added twice is listed once; withdrawing an unlisted one still publishes",
         [](Positions& p) {
             p.set_position_user("Wardriving", true);
             p.set_position_user("Range test", true);
             p.set_position_user("Wardriving", true);
             p.set_position_user("Nobody", false);
         },
         [](const PositionStatus& s) {
             EXPECT_EQ(s.recording, (std::vector<std::string>{"Range test", "Wardriving"}));
         },
         4},
        {"the computer source on makes active true before any fix",
         [](Positions& p) {
             p.set_source_on(S::computer);
             p.publish_position_status();
         },
         [](const PositionStatus& s) {
             EXPECT_TRUE(s.active);
             EXPECT_TRUE(s.of(S::computer).on);
             EXPECT_FALSE(s.of(S::computer).fix);
         },
         1},
        {"stopping a source empties its slot and leaves the others",
         [](Positions& p) {
             p.set_source_on(S::usb);
             p.set_source_on(S::radio);
             p.accept_fix(fix_at(S::usb, 1, 2));
             p.accept_fix(fix_at(S::radio, 5, 6));
             p.set_usb_detail("d");
             p.stop_position_source(S::usb);
         },
         [](const PositionStatus& s) {
             SourceStatus empty;
             empty.source = S::usb;
             EXPECT_EQ(s.of(S::usb), empty);
             EXPECT_TRUE(s.of(S::radio).fix);
             EXPECT_TRUE(s.active);
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service service;
        c.act(service.positions);
        c.check(service.positions.snapshot());
        EXPECT_EQ(service.published.size(), c.publishes);
    }
}

TEST(Positions, StatusListsTheThreeSourcesInOrderWhenAllAreOff) {
    Service service;
    auto s = service.positions.snapshot();
    EXPECT_EQ(s.sources[0].source, PositionSource::radio);
    EXPECT_EQ(s.sources[1].source, PositionSource::computer);
    EXPECT_EQ(s.sources[2].source, PositionSource::usb);
    EXPECT_FALSE(s.active);
    for (const auto& one : s.sources) EXPECT_FALSE(one.on);
}

TEST(Positions, StoppingUsbRaisesTheReadersFlag) {
    Service service;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    service.positions.set_source_on(PositionSource::usb);
    service.positions.set_usb_stop_flag(flag);
    service.positions.stop_position_source(PositionSource::radio);
    EXPECT_FALSE(flag->load());
    service.positions.stop_position_source(PositionSource::usb);
    EXPECT_TRUE(flag->load());
}

TEST(Positions, SourceNamesReadBackExactly) {
    for (auto s : position_sources) EXPECT_EQ(position_source_from_name(position_source_name(s)), s);
    EXPECT_FALSE(position_source_from_name("Radio"));
    EXPECT_FALSE(position_source_from_name("gps"));
}

}  // namespace
}  // namespace zorvi::position
