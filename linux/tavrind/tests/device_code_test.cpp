// The device code routines and tavrin-device-code over a scratch root and
// scripted programs.

#include <gtest/gtest.h>

#include "helper_runner_fake.hpp"
#include "sys_temp_dir.hpp"
#include "tavrin/spine/audit.hpp"
#include "tavrind/pairing_setup.hpp"
#include "tavrind/tavrin_device_code.hpp"

namespace tavrind::tavrin_device_code {
namespace {

using tavrin::sys::testing::mode_of;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;
using testing::HandlerRunner;
namespace device_code = tavrin::spine::device_code;

const std::string kCode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kGrouped = "01234567 89abcdef 01234567 89abcdef 01234567 89abcdef 01234567 89abcdef";
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

TEST(DeviceCodeTest, ParseAcceptsOnlySixtyFourHexDigitsAroundWhiteSpace) {
  EXPECT_EQ(device_code::parse_device_pub(kCode), kCode);
  EXPECT_EQ(device_code::parse_device_pub(" \t" + kUpper + "\n"), kCode);
  for (const std::string& bad : {std::string{}, kCode.substr(1), kCode + "0", kCode.substr(1) + "g",
                                kCode.substr(0, 32) + " " + kCode.substr(33)})
    EXPECT_EQ(device_code::parse_device_pub(bad), std::nullopt) << bad;
  EXPECT_EQ(device_code::grouped_for_display(kCode), kGrouped);
}

TEST(DeviceCodeTest, ReadDevicePubDecodesTheKeyOrGivesNone) {
  TempDir tmp;
  EXPECT_EQ(pairing_setup::read_device_pub(tmp / "missing"), std::nullopt);
  spit(tmp / "bad", kCode.substr(1) + "\n");
  EXPECT_EQ(pairing_setup::read_device_pub(tmp / "bad"), std::nullopt);
  spit(tmp / "good", kUpper + "\n");
  auto key = pairing_setup::read_device_pub(tmp / "good");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->to_hex(), kCode);
}

const std::vector<std::string> kQuestion{
    "zenity", "--question", "--title=Tavrin — This Device's Code", "--ok-label=Try again", "--cancel-label=Close",
    "--text=This computer hasn't finished setting up yet. Tavrin creates its pairing code the first time the "
    "background service starts.\n\nMake sure you've run \"Tavrin Setup\", then try again."};
const std::vector<std::string> kTextInfo{"zenity",          "--text-info",   "--title=Tavrin — This Device's Code",
                                         "--font=Monospace 11", "--width=620", "--height=560"};

struct Scene {
  TempDir tmp;
  Paths paths = Paths::under(tmp.path());
  std::ostringstream err;
  int status = -1;

  std::string dialog_text(const HandlerRunner& r) const {
    for (const auto& c : r.calls)
      if (c.argv() == kTextInfo) return c.input.value_or("<no input>");
    return "<no dialog>";
  }
};

TEST(DeviceCodeProgramTest, OpensThePageAndShowsTheCodeInLowerCase) {
  Scene t;
  spit(t.paths.device_pub, kUpper + "\n");
  const auto xdg = t.tmp / "run-user";
  fs::create_directories(xdg);
  HandlerRunner r;
  t.status = main(t.paths, xdg.string(), r, t.err);
  EXPECT_EQ(t.status, 0);
  const auto png = (xdg / "tavrin-device-code.png").string();
  const auto html = (xdg / "tavrin-device-code.html").string();
  EXPECT_EQ(r.argvs(), (std::vector<std::vector<std::string>>{
                           {"qrencode", "-t", "PNG", "-s", "16", "-m", "2", "-o", png, "--", kCode},
                           {"xdg-open", html},
                           std::vector<std::string>(kTextInfo)}));
  EXPECT_EQ(t.dialog_text(r),
            "A big scannable code has just opened in your browser.\nIn MyTavrin on your phone: add your child, "
            "choose \"Set up a\ncomputer\", and point the phone at it — or type the code below.\n\nCode:  " +
                kGrouped + "\n\n" + kCode + "\n");
  const auto page = slurp(html);
  EXPECT_EQ(page, page_html(kGrouped));
  EXPECT_NE(page.find("<code>" + kGrouped + "</code>"), std::string::npos);
  EXPECT_EQ(page.find('\n'), std::string::npos);
  EXPECT_TRUE(t.err.str().empty());
}

TEST(DeviceCodeProgramTest, FallsBackToTheTextCodeOrTheInstallHint) {
  struct Case {
    const char* name;
    bool qrencode;
    bool xdg_open;
    std::string middle;
  };
  const std::string lead = "In MyTavrin on your phone: add this device, then scan this code\nor type it in.\n\n";
  for (const auto& c : {Case{"no xdg-open", true, false, "█▀▀█\n\n"},
                        Case{"no qrencode", false, true, "(Install 'qrencode' to show a scannable QR.)\n\n"}}) {
    Scene t;
    spit(t.paths.device_pub, kCode + "\n");
    HandlerRunner r([&](const auto& cmd) {
      if (cmd.program == "qrencode") return c.qrencode ? HandlerRunner::exited(0, "█▀▀█\n") : HandlerRunner::missing();
      return HandlerRunner::exited(0);
    });
    r.spawn_fails = !c.xdg_open;
    t.status = main(t.paths, (t.tmp / "").string(), r, t.err);
    EXPECT_EQ(t.status, 0) << c.name;
    EXPECT_EQ(t.dialog_text(r), lead + c.middle + "Code:  " + kGrouped + "\n\n" + kCode + "\n") << c.name;
    if (c.qrencode) {
      EXPECT_EQ(r.argvs()[2], (std::vector<std::string>{"qrencode", "-t", "UTF8", "-m", "2", "--", kCode}));
    }
  }
}

TEST(DeviceCodeProgramTest, AsksAgainUntilTheKeyFileIsFixedOrTheParentCloses) {
  Scene t;
  spit(t.paths.device_pub, kCode.substr(1) + "\n");
  int asked = 0;
  HandlerRunner r([&](const auto& cmd) {
    if (cmd.argv() == kQuestion && ++asked == 2) spit(t.paths.device_pub, kCode);
    return HandlerRunner::exited(0);
  });
  EXPECT_EQ(main(t.paths, t.tmp.path().string(), r, t.err), 0);
  EXPECT_EQ(asked, 2);
  EXPECT_NE(t.dialog_text(r).find("Code:  " + kGrouped), std::string::npos);

  for (auto answer : {HandlerRunner::exited(1), HandlerRunner::exited(5), HandlerRunner::missing()}) {
    Scene u;
    HandlerRunner closed([&](const auto&) { return answer; });
    EXPECT_EQ(main(u.paths, u.tmp.path().string(), closed, u.err), 0);
    EXPECT_EQ(closed.argvs(), std::vector<std::vector<std::string>>{kQuestion});
    EXPECT_TRUE(u.err.str().empty());
  }
}

TEST(DeviceCodeProgramTest, AMissingFinalDialogIsTheOneFailure) {
  Scene t;
  spit(t.paths.device_pub, kCode);
  HandlerRunner r([](const auto& cmd) {
    return cmd.program == "zenity" ? HandlerRunner::missing() : HandlerRunner::exited(0);
  });
  EXPECT_EQ(main(t.paths, t.tmp.path().string(), r, t.err), 1);
  EXPECT_EQ(t.err.str(),
            "tavrin-device-code: zenity is required for the dialog: No such file or directory (os error 2)\n");
}

TEST(DeviceCodeProgramTest, WithoutARuntimeDirEachRunWritesANewPrivateDirectory) {
  Scene t;
  spit(t.paths.device_pub, kCode);
  fs::create_directories(t.paths.tmp);
  // A planted link at the old fixed name is never followed.
  fs::create_symlink(t.tmp / "victim", t.paths.tmp / "tavrin-device-code.html");
  std::vector<fs::path> dirs;
  for (auto unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    HandlerRunner r;
    ASSERT_EQ(main(t.paths, unset, r, t.err), 0);
    ASSERT_EQ(r.spawned.size(), 1u);
    const fs::path html = r.spawned[0].args.at(0);
    EXPECT_EQ(html.filename(), "tavrin-device-code.html");
    EXPECT_EQ(html.parent_path().parent_path(), t.paths.tmp);
    EXPECT_EQ(mode_of(html.parent_path()), 0700u);
    EXPECT_EQ(slurp(html), page_html(kGrouped));
    dirs.push_back(html.parent_path());
  }
  EXPECT_NE(dirs[0], dirs[1]);
  EXPECT_FALSE(fs::exists(t.tmp / "victim"));
}

}  // namespace
}  // namespace tavrind::tavrin_device_code
