// The application context: identity, main window, service settings, package, icon, embedded page and
// the host's script interfaces (run in node against a stand-in page).
#include <fstream>

#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "config/build_settings.hpp"
#include "platform/process.hpp"
#include "resources/embedded.hpp"
#include "support/text.hpp"
#include "support/temp_dir.hpp"
#include "support/file_helpers.hpp"

namespace tulvik::config {
namespace {

// Checks the built application context against fixed expectations, taking each part of it in turn
// from plain fields to running code. One const context is built on first use and shared by the
// tests through a reference, so they can run in any order and none can alter what another sees.
// The field tests compare values directly, while the asset tests decompress embedded pages and
// compare them with the source tree. The last test writes the host scripts to a temporary folder
// and runs them in a node child process, judging them by its output.
const AppContext& context() {
  static const AppContext c = [] {
    Result<AppContext> built = build_app_context_on_thread();
    // EXPECT rather than ASSERT: the fatal form returns without a value, which does not compile in
    // a lambda that returns an AppContext.
    EXPECT_TRUE(built.ok()) << built.error();
    return std::move(*built);
  }();
  return c;
}

TEST(Context, MainWindowHiddenOnTheStartPage) {
  // Fatal on a mismatch, because the next line indexes the first window.
  ASSERT_EQ(context().config.windows.size(), 1u);
  const WindowSpec& spec = context().config.windows[0];
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.url, std::string(kWebBaseUrl) + "/?source=desktop");
  EXPECT_EQ(spec.title, "Tulvik");
  // The 0.1.0 here is compared as fixed text, separately from the 0.1.19 that IdentityAndPackage
  // expects of config.version, so a release number change touches that test and not this one.
  EXPECT_EQ(spec.user_agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) TulvikDesktop/0.1.0 "
            "Safari/605.1.15");
  EXPECT_EQ(spec.user_agent.size(), 116u);
  EXPECT_EQ(spec.width, 1280.0);
  EXPECT_EQ(spec.height, 800.0);
  EXPECT_EQ(spec.min_width, 700.0);
  EXPECT_EQ(spec.min_height, 500.0);
  EXPECT_FALSE(spec.visible);
  // The same path is a key of the embedded assets, as OwnPagesAreTheResourcesPages checks.
  // Renaming the page means changing both.
  EXPECT_EQ(spec.unreachable_page, "/unreachable.html");
}

TEST(Context, IdentityAndPackage) {
  EXPECT_EQ(context().config.product_name, "Tulvik");
  EXPECT_EQ(context().config.version, "0.1.19");
  EXPECT_EQ(context().config.identifier, "com.tulvikai.desktop");
  EXPECT_EQ(context().config.capabilities, std::vector<std::string>{"default"});
  const PackageInfo& p = context().package;
  EXPECT_EQ(p.name, "Tulvik");
  EXPECT_EQ(compare_semver(p.version, SemVer{0, 1, 19, {}, ""}), std::strong_ordering::equal);
  EXPECT_TRUE(p.version.pre_release.empty());
  // Checked by itself because Semantic Versioning leaves build metadata out of precedence:
  // 0.1.19+5 ranks equal to 0.1.19, so an equal ordering does not prove this field empty.
  EXPECT_EQ(p.version.build, "");
  EXPECT_EQ(p.authors, "Tulvik AI");
  EXPECT_EQ(p.description, "Tulvik AI Desktop");
  EXPECT_EQ(p.package_name, "tulvik-desktop");
}

// An ordered_json keeps its keys in insertion order and the comparison is on dumped text, so
// settings with the right values in another order fail too.
TEST(Context, ServiceSettingsInOrder) {
  nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"({
    "deep-link": {"desktop": {"schemes": ["tulvik"]}},
    "updater": {"active": true, "dialog": false, "endpoints": [], "pubkey": ""}})");
  // Both keys are already in the parsed text, so filling them in keeps their positions; endpoints
  // becomes an array of one.
  expected["updater"]["endpoints"].push_back(kUpdaterEndpoint);
  expected["updater"]["pubkey"] = kUpdaterPubkey;
  EXPECT_EQ(context().config.plugins.dump(), expected.dump());
}

// The default build settings: the release manifest of the latest release and a minisign public key.
TEST(Context, UpdaterBuildSettings) {
  EXPECT_TRUE(kUpdaterEndpoint.starts_with("https://"));
  EXPECT_TRUE(kUpdaterEndpoint.ends_with("/releases/latest/download/latest.json"));
  // 152 is a multiple of 4, as padded base64 must be, and stands for 112 to 114 decoded bytes.
  EXPECT_EQ(kUpdaterPubkey.size(), 152u);
  // With sh -c, the argument after the script becomes $0 and the next one $1. The key therefore
  // arrives as data that the shell does not parse, and printf %s adds no newline to it.
  platform::Command base64{.program = "sh",
                           .args = {"-c", "printf %s \"$1\" | base64 -d", "sh", std::string(kUpdaterPubkey)},
                           .stdout_mode = platform::OutputMode::Pipe};
  auto child = platform::Child::start(base64);
  ASSERT_TRUE(child.ok());
  auto out = (*child)->wait_with_output();
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->stdout_bytes.starts_with("untrusted comment: minisign public key "));
  // The newline in the pattern ties RW to the start of a later line, so the same letters inside
  // the comment line would not pass.
  EXPECT_NE(out->stdout_bytes.find("\nRW"), std::string::npos);  // the Ed25519 key line
}

TEST(Context, DefaultWindowIcon) {
  const WindowIcon& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 x 32 pixels at 4 bytes each make 4096. The loop reads four bytes per step, so a wrong size
  // has to stop the test here.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  size_t marked = 0;
  for (size_t i = 0; i < icon.rgba.size(); i += 4) {
    std::array<uint8_t, 4> px = {icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2], icon.rgba[i + 3]};
    bool transparent = px == std::array<uint8_t, 4>{0, 0, 0, 0};
    // A pixel is either fully clear or exactly this opaque colour; a half-transparent edge pixel
    // fails. The message gives the pixel number: i = 132 is pixel 33, the second pixel of the
    // second row.
    ASSERT_TRUE(transparent || px == (std::array<uint8_t, 4>{0xD9, 0x77, 0x57, 0xFF})) << i / 4;
    marked += transparent ? 0 : 1;
  }
  // A wholly transparent icon would pass the loop, so more than 300 of the 1024 pixels must carry
  // the colour.
  EXPECT_GT(marked, 300u);
  EXPECT_EQ(icon.rgba[3], 0);  // a transparent corner
}

TEST(Context, PlaceholderPageDecompresses) {
  Result<std::string> page = context().assets.asset("/index.html");
  ASSERT_TRUE(page.ok()) << page.error();
  // The source page is read at run time, so a binary that embeds an earlier state of the page
  // fails until it is rebuilt.
  EXPECT_EQ(*page, testing::read_text(std::filesystem::path(TULVIK_SOURCE_DIR) / "resources/index.html"));
  EXPECT_TRUE(is_valid_utf8(*page));
  EXPECT_TRUE(page->starts_with("<!DOCTYPE html>"));
  // These parts are looked for by name because the comparison above would still pass if the source
  // page itself had lost them.
  for (const char* part : {"<html lang=\"ja\">", "<meta charset=\"UTF-8\">", "<title>Tulvik</title>",
                           "<!-- Placeholder", "<p>Loading...</p>", "</body>\n</html>"}) {
    EXPECT_NE(page->find(part), std::string::npos) << part;
  }
}

TEST(Context, OwnPagesAreTheResourcesPages) {
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : context().assets.compressed) paths.push_back(path);
  // Expects exactly these two keys, so embedding another page needs an entry here.
  EXPECT_EQ(paths, (std::vector<std::string>{"/index.html", "/unreachable.html"}));
  for (const std::string& path : paths) {
    Result<std::string> page = context().assets.asset(path);
    ASSERT_TRUE(page.ok()) << page.error();
    // The path starts with a slash, so it is joined to "resources" as text first. Given to the
    // path operator alone, "/index.html" would count as absolute and replace the source folder.
    EXPECT_EQ(*page, testing::read_text(std::filesystem::path(TULVIK_SOURCE_DIR) / ("resources" + path))) << path;
  }
}

TEST(EmbeddedAssets, UnknownPathAndCorruptBytes) {
  // An unknown path is reported as not found, with wording distinct from the two decoding failures
  // below.
  EXPECT_EQ(context().assets.asset("/other.html").error(), "asset /other.html not found");
  static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
  // A separate object, since the shared context is const and must not gain broken entries.
  EmbeddedAssets assets;
  assets.compressed.emplace("/bad", garbage);
  Result<std::string> bad = assets.asset("/bad");
  ASSERT_FALSE(bad.ok());
  // Only the start is compared; what follows is the reason the decoding gives.
  EXPECT_TRUE(bad.error().starts_with("asset /bad does not decode: ")) << bad.error();
  auto page = resources::index_html_br();
  // Half of a valid stream has no wrong byte in it, it just stops early. That case has its own
  // text, apart from corrupt bytes.
  assets.compressed.emplace("/cut", page.first(page.size() / 2));
  EXPECT_EQ(assets.asset("/cut").error(), "asset /cut does not decode: truncated stream");
}

// A stand-in page for the scripts: a window object whose bridge records the posted messages.
constexpr const char* kHarness = R"JS(
const vm = require("vm");
const fs = require("fs");
const assert = require("assert");
const sent = [];
const page = { console };
page.window = page;
page.webkit = { messageHandlers: { tulvik: { postMessage: (m) => sent.push(JSON.parse(m)) } } };
vm.createContext(page);
const run = (file) => vm.runInContext(fs.readFileSync(file, "utf8"), page);
const [core, ...services] = process.argv.slice(2);

(async () => {
  // Without the core interface the service scripts do nothing.
  services.forEach(run);
  assert.strictEqual(page.__TULVIK__, undefined);

  run(core);
  services.forEach(run);
  const t = page.__TULVIK__;
  assert.deepStrictEqual(Object.keys(t), ["app", "core", "dpi", "event", "image", "menu", "mocks", "path", "tray",
    "webview", "webviewWindow", "window", "deepLink", "dialog", "fs", "http", "notification", "opener", "os",
    "process", "shell", "store", "updater"]);
  const internals = page.__TULVIK_INTERNALS__;

  // invoke: one message per call; answered once, resolved or rejected with the host's value.
  const ok = t.core.invoke("get_session");
  const bad = t.core.invoke("read_local_note", { path: "x" });
  assert.deepStrictEqual(sent[0], { callback: sent[0].callback, cmd: "get_session", args: {} });
  assert.deepStrictEqual(sent[1].args, { path: "x" });
  internals.answer(sent[0].callback, true, { access_token: "a" });
  internals.answer(sent[0].callback, false, "late");
  internals.answer(sent[1].callback, false, "Command read_local_note not allowed by ACL");
  assert.deepStrictEqual(await ok, { access_token: "a" });
  await assert.rejects(bad, (e) => e === "Command read_local_note not allowed by ACL");

  // Service methods invoke "plugin:<service>|<command>".
  t.deepLink.getCurrent();
  assert.deepStrictEqual(sent[2], { callback: sent[2].callback, cmd: "plugin:deep-link|get_current", args: {} });
  t.window.isVisible();
  assert.strictEqual(sent[3].cmd, "plugin:window|is_visible");
  // Each service's object is made once, on first use: the window-and-webview object holds the very
  // functions of both, and a page may put an object of its own in a service's place.
  assert.strictEqual(t.fs, t.fs);
  assert.strictEqual(t.webviewWindow.isVisible, t.window.isVisible);
  assert.strictEqual(t.webviewWindow.webviewSize, t.webview.webviewSize);
  t.store = "the page's own";
  assert.strictEqual(t.store, "the page's own");

  // listen registers with the host; events reach the handler; unlisten drops it.
  const seen = [];
  const listening = t.event.listen("tulvik:update-status", (e) => seen.push(e));
  const listenMsg = sent[4];
  assert.strictEqual(listenMsg.cmd, "plugin:event|listen");
  assert.strictEqual(listenMsg.args.event, "tulvik:update-status");
  const id = listenMsg.args.handler;
  assert.ok(Number.isInteger(id));
  internals.answer(listenMsg.callback, true, null);
  const unlisten = await listening;
  internals.event("tulvik:update-status", { kind: "idle" });
  internals.event("tulvik:other", 1);
  // The page's objects come from its own realm: compare them as JSON.
  assert.strictEqual(JSON.stringify(seen),
    JSON.stringify([{ event: "tulvik:update-status", id, payload: { kind: "idle" } }]));
  unlisten();
  assert.deepStrictEqual(sent[5].args, { event: "tulvik:update-status", eventId: id });
  assert.strictEqual(sent[5].cmd, "plugin:event|unlisten");
  internals.event("tulvik:update-status", { kind: "checking" });
  assert.strictEqual(seen.length, 1);

  // A refused listen leaves no handler behind.
  const refused = t.event.listen("x", () => seen.push("x"));
  internals.answer(sent[6].callback, false, "Command plugin:event|listen not allowed by ACL");
  await assert.rejects(refused);
  internals.event("x", null);
  assert.strictEqual(seen.length, 1);

  t.event.emit("tulvik:deep-link", ["tulvik://a"]);
  assert.deepStrictEqual(sent[7].args, { event: "tulvik:deep-link", payload: ["tulvik://a"] });
  assert.strictEqual(sent[7].cmd, "plugin:event|emit");
  console.log("ok");
})().catch((e) => { console.log(e.stack); process.exit(1); });
)JS";

TEST(HostScripts, InOrderAndSpeakTheBridgeProtocol) {
  std::vector<std::string> names;
  for (const HostScript& s : context().scripts) names.emplace_back(s.name);
  // The order matters to the harness: it takes the first file as the core script and the rest as
  // services, and it expects the service objects to follow in this order among the page object's
  // keys.
  EXPECT_EQ(names, (std::vector<std::string>{"core", "deep-link", "dialog", "fs", "http", "notification", "opener",
                                             "os", "process", "shell", "store", "updater"}));

  testing::TempDir dir;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before node reads it.
  std::ofstream(dir / "harness.js") << kHarness;
  platform::Command node{.program = "node", .args = {(dir / "harness.js").string()},
                         .stdout_mode = platform::OutputMode::Pipe, .stderr_mode = platform::OutputMode::Pipe};
  for (const HostScript& s : context().scripts) {
    std::filesystem::path file = dir / (std::string(s.name) + ".js");
    std::ofstream(file) << s.source;
    // Files are appended in script order after harness.js, so the harness finds core at argv index
    // 2 and the services behind it.
    node.args.push_back(file.string());
  }
  auto child = platform::Child::start(node);
  ASSERT_TRUE(child.ok()) << child.error();
  auto out = (*child)->wait_with_output();
  ASSERT_TRUE(out.ok());
  // The harness prints "ok" after its last assertion, and a failed one prints its stack to the
  // same output. If an awaited promise never settled, node could run out of work and exit with 0,
  // so the exit code alone would not show it.
  EXPECT_EQ(out->stdout_bytes, "ok\n") << out->stderr_bytes;
  EXPECT_EQ(out->code, 0);
}

}  // namespace
}  // namespace tulvik::config
