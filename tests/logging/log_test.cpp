/*
 * Drives the logger through its environment variables and checks what lands on standard error,
 * then checks the filter and style parsers by themselves. Each Logger test hands a filter to
 * run_with_filter, which sets the environment, installs the logger and writes ten records, so the
 * assertions just look for text that is there or not. The environment and the installed logger
 * belong to the whole process and outlast a test, so a test must make its own call before it
 * judges any output.
 */
#include "logging/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace zorvi;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Installs the logger from the environment with the given filter (or none) and returns what one
// record per level and target wrote to standard error.
std::string run_with_filter(const char* filter) {
    // A null filter removes the variable, so a value left by an earlier test or by the shell can't
    // pass for the default.
    if (filter) {
        ::setenv(log::filter_variable, filter, 1);
    } else {
        ::unsetenv(log::filter_variable);
    }
    ::setenv(log::style_variable, "never", 1);
    ::testing::internal::CaptureStderr();
    // Runs after the variables are set and inside the capture, so complaints about a bad filter
    // are part of the returned text.
    log::init_from_env();
    for (auto target : {log::app, log::store}) {
        log::error(target, "record error");
        log::warn(target, "record warn");
        log::info(target, "record info");
        log::debug(target, "record debug");
        log::trace(target, "record trace");
    }
    return ::testing::internal::GetCapturedStderr();
}

TEST(Logger, DefaultFilterShowsInfoButNotDebug) {
    auto out = run_with_filter(nullptr);
    EXPECT_THAT(out, HasSubstr("zorvi_mesh_lib::app: record info"));
    EXPECT_THAT(out, HasSubstr("zorvi_mesh_lib::store: record warn"));
    EXPECT_THAT(out, Not(HasSubstr("record debug")));
    EXPECT_THAT(out, Not(HasSubstr("record trace")));
}

TEST(Logger, WarnHidesInfo) {
    auto out = run_with_filter("warn");
    EXPECT_THAT(out, HasSubstr("zorvi_mesh_lib::app: record warn"));
    EXPECT_THAT(out, HasSubstr("record error"));
    EXPECT_THAT(out, Not(HasSubstr("record info")));
}

TEST(Logger, PerTargetRuleRaisesOneTargetOnly) {
    auto out = run_with_filter("warn,zorvi_mesh_lib::store=debug");
    EXPECT_THAT(out, HasSubstr("zorvi_mesh_lib::store: record debug"));
    EXPECT_THAT(out, Not(HasSubstr("zorvi_mesh_lib::store: record trace")));
    EXPECT_THAT(out, Not(HasSubstr("zorvi_mesh_lib::app: record info")));
}

TEST(Logger, BadPartIsReportedAndTheRestApplies) {
    // Three parts are faulty and app=debug is sound. The store rule is dropped, so store shows
    // info but not debug, as it does with no filter.
    auto out = run_with_filter("loud,zorvi_mesh_lib::app=debug,=info,zorvi_mesh_lib::store=shout");
    EXPECT_THAT(out, HasSubstr("\"loud\" is not a log level"));
    EXPECT_THAT(out, HasSubstr("\"=info\" names no target"));
    EXPECT_THAT(out, HasSubstr("\"shout\" is not a log level"));
    EXPECT_THAT(out, HasSubstr("zorvi_mesh_lib::app: record debug"));
    EXPECT_THAT(out, HasSubstr("zorvi_mesh_lib::store: record info"));
    EXPECT_THAT(out, Not(HasSubstr("zorvi_mesh_lib::store: record debug")));
}

TEST(Logger, LineCarriesTimeLevelTargetAndMessage) {
    auto out = run_with_filter("info");
    // 2026-12-15T03:27:28.123456Z warning zorvi_mesh_lib::app: record warn
    EXPECT_THAT(out, ::testing::ContainsRegex(
                         "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z warning zorvi_mesh_lib::app: record warn\n"));
}

TEST(LogFilter, TargetRulesCoverSubtargetsAndLongestWins) {
    // "a::b::x" fits both a and a::b, and the longer rule gives trace. "ab" merely starts with the
    // same letter, so it falls back to error.
    auto f = log::parse_filter("error, a=info , a::b=trace");
    EXPECT_TRUE(f.problems.empty());
    struct Case { const char* target; log::Level level; } cases[] = {
        {"a", log::Level::info},        {"a::c", log::Level::info}, {"a::b", log::Level::trace},
        {"a::b::x", log::Level::trace}, {"ab", log::Level::err},    {"other", log::Level::err},
    };
    for (auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.level) << c.target;
}

TEST(LogStyle, OnlyAlwaysAndNeverForce) {
    EXPECT_EQ(log::parse_style("always"), log::Colour::always);
    EXPECT_EQ(log::parse_style("never"), log::Colour::never);
    EXPECT_EQ(log::parse_style("auto"), log::Colour::automatic);
    EXPECT_EQ(log::parse_style(std::nullopt), log::Colour::automatic);
}

}  // namespace
