#include "util/log.hpp"

#include <gtest/gtest.h>

using duz::log::Filter;
using duz::log::Level;

TEST(LogFilter, TableOfDirectives) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool shown;
  };
  const Case cases[] = {
      // The default: the program's own Info is shown, other libraries' Info is not.
      {"vozozivorize_dod=info,warn", Level::Info, "vozozivorize_dod", true},
      {"vozozivorize_dod=info,warn", Level::Info, "vozozivorize_dod::audio::vad", true},
      {"vozozivorize_dod=info,warn", Level::Debug, "vozozivorize_dod", false},
      {"vozozivorize_dod=info,warn", Level::Info, "hyper::client", false},
      {"vozozivorize_dod=info,warn", Level::Warn, "hyper::client", true},
      // Longest matching prefix wins, whatever the order of the directives.
      {"vozozivorize_dod::audio=trace,vozozivorize_dod=error", Level::Trace, "vozozivorize_dod::audio::vad", true},
      {"vozozivorize_dod=error,vozozivorize_dod::audio=trace", Level::Trace, "vozozivorize_dod::audio::vad", true},
      {"vozozivorize_dod=error,vozozivorize_dod::audio=trace", Level::Warn, "vozozivorize_dod::hotkey", false},
      // A bare level covers everything else; no directive at all shows nothing.
      {"debug", Level::Debug, "anything", true},
      {"vozozivorize_dod=info", Level::Error, "other", false},
      // A bare target means every level of it; "off" hides it.
      {"vozozivorize_dod", Level::Trace, "vozozivorize_dod::x", true},
      {"vozozivorize_dod=off,trace", Level::Error, "vozozivorize_dod", false},
      // Level names are not case-sensitive; an empty spec shows errors.
      {"vozozivorize_dod=INFO", Level::Info, "vozozivorize_dod", true},
      {"", Level::Error, "x", true},
      {"", Level::Warn, "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.spec).enabled(c.level, c.target), c.shown)
        << c.spec << " / " << c.target << " / " << duz::log::level_name(c.level);
  }
}

TEST(LogFilter, InvalidDirectiveIsReportedAndIgnored) {
  std::vector<std::string> warnings;
  auto f = Filter::parse("vozozivorize_dod=loud,info", &warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(f.enabled(Level::Info, "vozozivorize_dod"));
  EXPECT_FALSE(f.enabled(Level::Debug, "vozozivorize_dod"));
}

TEST(LogStyle, ComparedExactly) {
  using duz::log::ColorChoice;
  using duz::log::color_choice_from;
  EXPECT_EQ(color_choice_from("always"), ColorChoice::Always);
  EXPECT_EQ(color_choice_from("never"), ColorChoice::Never);
  EXPECT_EQ(color_choice_from("Always"), ColorChoice::Auto);
  EXPECT_EQ(color_choice_from("NEVER"), ColorChoice::Auto);
  EXPECT_EQ(color_choice_from(" never"), ColorChoice::Auto);
  EXPECT_EQ(color_choice_from(std::nullopt), ColorChoice::Auto);
}

TEST(LogCapture, RecordsCarryTargetFileAndLine) {
  duz::log::ScopedLogCapture capture;
  int line = __LINE__ + 1;
  DUZ_WARN("vozozivorize_dod::audio::vad", "frame {} rejected", 7);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "vozozivorize_dod::audio::vad");
  EXPECT_EQ(records[0].message, "frame 7 rejected");
  EXPECT_NE(records[0].file.find("log_test.cpp"), std::string::npos);
  EXPECT_EQ(records[0].line, line);
}

TEST(LogInstall, SecondLoggerIsRefusedAndConsoleInstallDies) {
  struct Null : duz::log::Logger {
    bool enabled(Level, std::string_view) const override { return false; }
    void write(const duz::log::Record&) override {}
  };
  // In a child process, so that the parent keeps no logger: the first installation
  // succeeds, the second is refused, and the console installation after them is fatal.
  EXPECT_DEATH(
      {
        if (!duz::log::set_logger(std::make_unique<Null>())) std::exit(3);
        if (duz::log::set_logger(std::make_unique<Null>())) std::exit(4);
        duz::log::install_console_logger();
      },
      "a logger is already installed");
}

TEST(LogConsole, DefaultFilterWritesOwnInfoOnly) {
  // In a child process: the console logger with the variable unset.
  EXPECT_EXIT(
      {
        unsetenv(duz::log::kFilterVar);
        setenv(duz::log::kStyleVar, "never", 1);
        duz::log::install_console_logger();
        DUZ_INFO("vozozivorize_dod", "own-info-line");
        DUZ_INFO("webkit", "foreign-info-line");
        DUZ_WARN("webkit", "foreign-warn-line");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "own-info-line\n[^\n]*WARN[^\n]*foreign-warn-line");
}
