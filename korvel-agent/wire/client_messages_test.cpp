#include "korvel-agent/wire/client_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "common/hex.hpp"

namespace korvel::core {
namespace {

using CM = ClientMessage;

Bytes unhex(std::string_view s) {
  auto v = common::from_hex(s);
  EXPECT_TRUE(v) << s;
  return v.value_or(Bytes{});
}

// A payload row: the frame's type byte and payload, and either the message it decodes to or a text that the
// error must contain ("" = any error).
struct Row {
  const char* name;
  std::uint8_t type;
  const char* payload_hex;
  std::variant<ClientMessage, std::string> expected;
};

void check_row(const Row& row) {
  SCOPED_TRACE(row.name);
  const auto got = ClientMessage::decode(row.type, unhex(row.payload_hex));
  if (const auto* want = std::get_if<ClientMessage>(&row.expected)) {
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, *want) << "got " << got->diagnostic() << ", want " << want->diagnostic();
  } else {
    ASSERT_FALSE(got) << "decoded to " << got->diagnostic();
    EXPECT_NE(got.error().to_string().find(std::get<std::string>(row.expected)), std::string::npos)
        << got.error().to_string();
  }
}

std::string err(const char* text = "") { return text; }

TEST(ClientMessageDecode, TypeByteRules) {
  const Row rows[] = {
      {"heartbeat, empty payload", 0xA0, "", CM::Heartbeat{}},
      {"heartbeat, payload not MessagePack", 0xA0, "c1ffdd", CM::Heartbeat{}},
      {"unknown 0x05", 0x05, "a44175746891", err("unknown client message type: 0x05")},
      {"unknown 0x17", 0x17, "", err("unknown client message type: 0x17")},
      {"unknown 0x3e", 0x3E, "", err("unknown client message type: 0x3e")},
      {"type mismatch", 0x11, "81a8496e7075745461709307cb3fe000000000000001",
       err("client message type mismatch: header 0x11, payload 0x10")},
      {"mismatch on a bare unit variant", 0x02, "ac4f70656e5465726d696e616c",
       err("client message type mismatch: header 0x02, payload 0x30")},
      {"heartbeat named under another byte", 0x02, "a9486561727462656174",
       err("client message type mismatch: header 0x02, payload 0xa0")},
  };
  for (const auto& r : rows) check_row(r);
}

TEST(ClientMessageDecode, EnumForms) {
  const Row rows[] = {
      {"bare name", 0x02, "ab4c69737457696e646f7773", CM::ListWindows{}},
      {"bare name as bin", 0x02, "c40b4c69737457696e646f7773", CM::ListWindows{}},
      {"bare index", 0x02, "01", CM::ListWindows{}},
      {"map to nil", 0x02, "81ab4c69737457696e646f7773c0", CM::ListWindows{}},
      {"map by index to nil", 0x02, "8101c0", CM::ListWindows{}},
      {"unit variant with an empty array", 0x02, "81ab4c69737457696e646f777390", err()},
      {"map with two entries", 0x02, "82ab4c69737457696e646f7773c0a9486561727462656174c0", err()},
      {"empty map", 0x02, "80", err()},
      {"bare struct variant", 0x10, "a8496e707574546170", err()},
      {"bare index of a struct variant", 0x01, "00", err()},
      {"variant index out of range", 0x02, "811dc0", err("variant index 29")},
      {"unknown variant name", 0x02, "81a44e6f7065c0", err("unknown variant `Nope`")},
      {"unknown variant name with a line break", 0x02, "81a54e6f70650ac0", err("unknown variant `Nope\\x0a`")},
      {"bare nil", 0x02, "c0", err("invalid type: nil")},
      {"bare bool", 0x02, "c3", err("invalid type: bool")},
      {"bare float", 0x02, "cb3ff0000000000000", err("invalid type: float")},
      {"bare negative integer", 0x02, "ff", err("invalid type: integer")},
      {"bare array", 0x02, "9101", err("invalid type: array")},
      {"struct variant with nil content", 0x10, "81a8496e707574546170c0", err()},
      {"struct variant with a string content", 0x10, "81a8496e707574546170a178", err()},
      {"empty payload", 0x02, "", err("payload ends inside")},
      {"trailing bytes ignored", 0x02, "01c1ffff", CM::ListWindows{}},
  };
  for (const auto& r : rows) check_row(r);
}

TEST(ClientMessageDecode, RecordForms) {
  const Row rows[] = {
      {"array", 0x10, "81a8496e7075745461709307cb3fe000000000000001", CM::InputTap{7, 0.5f, 1.0f}},
      {"array with float 32", 0x10, "81a8496e7075745461709307ca3f00000001", CM::InputTap{7, 0.5f, 1.0f}},
      {"float 64 rounds to single", 0x10, "81a8496e7075745461709301cb3fb999999999999afe", CM::InputTap{1, 0.1f, -2.0f}},
      {"defaulted field left out of the array", 0x03, "81ad436f6e6e65637457696e646f77912a",
       CM::ConnectWindow{42, false}},
      {"defaulted field left out of the map", 0x03, "81ad436f6e6e65637457696e646f7781a977696e646f775f69642a",
       CM::ConnectWindow{42, false}},
      {"map keys by index, any order", 0x03, "81ad436f6e6e65637457696e646f778201c3002a", CM::ConnectWindow{42, true}},
      {"unknown map keys skipped with their values", 0x03,
       "81ad436f6e6e65637457696e646f7783000507a178a56f74686572920181a161c0", CM::ConnectWindow{5, false}},
      {"nil map key", 0x03, "81ad436f6e6e65637457696e646f7781c001", err()},
      {"negative map key", 0x03, "81ad436f6e6e65637457696e646f7781ff01", err()},
      {"array too long", 0x03, "81ad436f6e6e65637457696e646f779301c3c3", err("invalid length 3")},
      {"required field missing from the array", 0x10, "81a8496e7075745461709207cb3fe0000000000000",
       err("invalid length 2")},
      {"bin form", 0x10, "81a8496e707574546170c403010203", CM::InputTap{1, 2.0f, 3.0f}},
      {"bin form ignores extra bytes", 0x10, "81a8496e707574546170c40401020304", CM::InputTap{1, 2.0f, 3.0f}},
      {"bin form too short", 0x10, "81a8496e707574546170c4020102", err("invalid length 2")},
      {"bin form stops before a defaulted field", 0x03, "81ad436f6e6e65637457696e646f77c4012a",
       CM::ConnectWindow{42, false}},
      {"bin form byte on a bool field", 0x03, "81ad436f6e6e65637457696e646f77c4022a01", err("expected a boolean")},
      {"bin form byte on a string field", 0x01, "81a441757468c40101", err("expected a string")},
      {"named fields", 0x21, "81ae436c6970626f617264506173746582a474657874a26869a977696e646f775f696402",
       CM::ClipboardPaste{2, "hi"}},
      {"list of strings", 0x11, "81a8496e7075744b65799301a16192a57368696674a46374726c",
       CM::InputKey{1, "a", {"shift", "ctrl"}}},
      {"list of strings from an empty bin", 0x11, "81a8496e7075744b65799301a161c400", CM::InputKey{1, "a", {}}},
      {"list of strings from a bin", 0x11, "81a8496e7075744b65799301a161c40101", err("expected a string")},
      {"list holding a number", 0x11, "81a8496e7075744b65799301a1619101", err("expected a string")},
      {"string from bin", 0x38, "81b45365745072656665727265645465726d696e616c91c4056b69747479",
       CM::SetPreferredTerminal{"kitty"}},
      {"string that is not UTF-8", 0x38, "81b45365745072656665727265645465726d696e616c91a2c328", err("UTF-8")},
      {"surrogate in UTF-8", 0x38, "81b45365745072656665727265645465726d696e616c91a3eda080", err("UTF-8")},
      {"overlong UTF-8", 0x38, "81b45365745072656665727265645465726d696e616c91a2c0af", err("UTF-8")},
      {"four-byte UTF-8", 0x38, "81b45365745072656665727265645465726d696e616c91a4f09f9880",
       CM::SetPreferredTerminal{"\xf0\x9f\x98\x80"}},
      {"bool from an integer", 0x03, "81ad436f6e6e65637457696e646f77920101", err("expected a boolean")},
  };
  for (const auto& r : rows) check_row(r);
}

TEST(ClientMessageDecode, NumberRanges) {
  const Row rows[] = {
      {"tab index 2^32", 0x3C, "81ae496e70757454616253656c6563749201cf0000000100000000", err("4294967296")},
      {"tab index as int 8", 0x3C, "81ae496e70757454616253656c6563749201d003", CM::InputTabSelect{1, 3}},
      {"tab index u32 max", 0x3C, "81ae496e70757454616253656c6563749201ceffffffff", CM::InputTabSelect{1, 4294967295u}},
      {"resize with a negative delta", 0x35, "81ac526573697a6557696e646f779303f614", CM::ResizeWindow{3, -10, 20}},
      {"i32 minimum", 0x35, "81ac526573697a6557696e646f779303d28000000000", CM::ResizeWindow{3, INT32_MIN, 0}},
      {"i32 overflow", 0x35, "81ac526573697a6557696e646f779303ce8000000000", err("2147483648")},
      {"i32 underflow", 0x35, "81ac526573697a6557696e646f779303d3ffffffff7fffffff00", err("-2147483649")},
      {"negative seq", 0x3D, "81ac4672616d654170706c6965649203ff", err("-1")},
      {"u64 maximum", 0x37, "81ab4c6174656e637950696e6791cfffffffffffffffff", CM::LatencyPing{18446744073709551615ull}},
      {"u64 from int 64", 0x37, "81ab4c6174656e637950696e6791d3000000000000000c", CM::LatencyPing{12}},
      {"u64 from a float", 0x37, "81ab4c6174656e637950696e6791cb4000000000000000", err("invalid type: float")},
      {"u64 from nil", 0x37, "81ab4c6174656e637950696e6791c0", err("invalid type: nil")},
      {"negative fps", 0x32, "81ac5365744672616d655261746591fb", err("-5")},
      {"f32 from a negative integer", 0x10, "81a8496e7075745461709301fe7f", CM::InputTap{1, -2.0f, 127.0f}},
      {"f32 from a string", 0x10, "81a8496e7075745461709301a13001", err("expected f32")},
  };
  for (const auto& r : rows) check_row(r);
}

TEST(ClientMessageDecode, DirectionEnums) {
  const Row rows[] = {
      {"lower-case name", 0x19, "81af496e7075745363726f6c6c506167659501a4646f776ecb3fe00000000000000000",
       err("unknown variant `down`")},
      {"name", 0x19, "81af496e7075745363726f6c6c506167659501a4446f776ecb3fe00000000000000000",
       CM::InputScrollPage{1, ScrollPageDirection::Down, 0.5f, 0, 0}},
      {"index", 0x19, "81af496e7075745363726f6c6c50616765950101cb3fe00000000000000000",
       CM::InputScrollPage{1, ScrollPageDirection::Down, 0.5f, 0, 0}},
      {"map to nil", 0x19, "81af496e7075745363726f6c6c50616765950181a4446f776ec0cb3fe00000000000000000",
       CM::InputScrollPage{1, ScrollPageDirection::Down, 0.5f, 0, 0}},
      {"index out of range", 0x19, "81af496e7075745363726f6c6c50616765950102cb3fe00000000000000000",
       err("variant index 2")},
      {"tab cycle", 0x3A, "81ad496e7075745461624379636c659204a450726576",
       CM::InputTabCycle{4, TabCycleDirection::Prev}},
      {"tab cycle by index 0", 0x3A, "81ad496e7075745461624379636c65920400",
       CM::InputTabCycle{4, TabCycleDirection::Next}},
  };
  for (const auto& r : rows) check_row(r);
}

TEST(ClientMessageDecode, AuthAndUnlock) {
  const Row rows[] = {
      {"auth with the token only", 0x01, "81a44175746891a3746f6b", CM::Auth{"tok", {}, {}, {}}},
      {"auth map without token", 0x01, "81a44175746881ab636c69656e745f696e666fc0", err("missing field `token`")},
      {"auth map with an extra key", 0x01, "81a44175746882a5746f6b656ea3746f6ba37a7a7a81a4646565709301029103",
       CM::Auth{"tok", {}, {}, {}}},
      {"auth, every field", 0x01,
       "81a44175746894a3746f6b92a3696f73a3312e3282a977696e646f775f696409a57469746c65a174c40201ff",
       CM::Auth{"tok", ClientInfo{"ios", "1.2"}, LastSessionHint{9, std::nullopt, "t"}, Bytes{0x01, 0xff}}},
      {"auth, public key as an array", 0x01, "81a44175746882a5746f6b656ea3746f6baa6170705f7075626b65799301ccff00",
       CM::Auth{"tok", {}, {}, Bytes{1, 255, 0}}},
      {"auth, public key byte 256", 0x01, "81a44175746882a5746f6b656ea3746f6baa6170705f7075626b65799201cd0100",
       err("256")},
      {"auth, token by name and by index", 0x01, "81a44175746882a5746f6b656ea16100a162",
       err("duplicate field `token`")},
      {"auth, session hint array of two", 0x01, "81a44175746893a3746f6bc09201c0", err("invalid length 2")},
      {"auth, session hint array of three with nils", 0x01, "81a44175746893a3746f6bc09301c0a178",
       CM::Auth{"tok", {}, LastSessionHint{1, std::nullopt, "x"}, {}}},
      {"auth, client info without version", 0x01, "81a44175746892a3746f6b81ac6170705f706c6174666f726da3696f73",
       err("missing field `app_version`")},
      {"auth, empty array", 0x01, "81a44175746890", err("invalid length 0")},
      {"unlock, empty map", 0x31, "81ad556e6c6f636b5265717565737480", CM::UnlockRequest{}},
      {"unlock, empty array", 0x31, "81ad556e6c6f636b5265717565737490", err("invalid length 0")},
      {"unlock, nil element", 0x31, "81ad556e6c6f636b5265717565737491c0", CM::UnlockRequest{}},
      {"unlock, secret", 0x31, "81ad556e6c6f636b5265717565737481a6736563726574a27077", CM::UnlockRequest{"pw"}},
  };
  for (const auto& r : rows) check_row(r);
}

TEST(ClientMessageDecode, BoundsOfHostilePayloads) {
  const Row rows[] = {
      // Length headers that promise more than the payload holds: refused before anything is allocated.
      {"array 32 of 2^32-1 elements", 0x11, "81a8496e7075744b65799301a161ddffffffff", err("payload ends inside")},
      {"map 32 of 2^31 entries", 0x01, "81a441757468df80000000", err("payload ends inside")},
      {"top-level map 32 of 2^31 entries", 0x01, "df80000000c0", err("payload ends inside")},
      {"str 32 longer than the payload", 0x38, "81b45365745072656665727265645465726d696e616c91dbffffffff41",
       err("payload ends inside")},
      {"bin 32 longer than the payload", 0x10, "81a8496e707574546170c6ffffffff01", err("payload ends inside")},
      {"ext 32 longer than the payload", 0x01, "81a44175746882a5746f6b656ea3746f6ba178c9ffffffff01",
       err("payload ends inside")},
      {"payload ends inside a float", 0x10, "81a8496e7075745461709301cb3fb9", err("payload ends inside")},
      {"reserved byte", 0x02, "c1", err("0xc1")},
      {"extension skipped as an unknown field", 0x01, "81a44175746882a5746f6b656ea3746f6ba178d40102",
       CM::Auth{"tok", {}, {}, {}}},
      {"extension in place of a field", 0x01, "81a44175746891d40102", err("invalid type: extension")},
  };
  for (const auto& r : rows) check_row(r);
}

// An Auth map whose unknown key holds `depth` nested arrays.
Bytes nested_auth(std::size_t depth) {
  Bytes p = unhex("81a44175746882a5746f6b656ea3746f6ba178");
  for (std::size_t i = 1; i < depth; ++i) p.push_back(0x91);
  p.push_back(0x90);
  return p;
}

TEST(ClientMessageDecode, NestingLimit) {
  // The outer map and the Auth map are two levels; the arrays add the rest.
  const auto deep_ok = ClientMessage::decode(0x01, nested_auth(1022));
  ASSERT_TRUE(deep_ok) << deep_ok.error().to_string();
  EXPECT_EQ(*deep_ok, ClientMessage(CM::Auth{"tok", {}, {}, {}}));

  const auto too_deep = ClientMessage::decode(0x01, nested_auth(1023));
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().to_string().find("nesting"), std::string::npos);

  // A million levels: refused without recursion.
  EXPECT_FALSE(ClientMessage::decode(0x01, nested_auth(1'000'000)));
}

TEST(ClientMessageDecode, EchoesAtMost64BytesOfAPeerText) {
  Bytes p = unhex("81da1000");
  p.insert(p.end(), 4096, 'A');
  p.push_back(0xc0);
  const auto got = ClientMessage::decode(0x02, p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "unknown variant `" + std::string(64, 'A') + "...`");
}

TEST(ClientMessageDecode, FromFrame) {
  const Frame frame =
      Frame::from_payload(client_type::kSetJpegQuality, Bytes(unhex("81ae5365744a7065675175616c6974799155")));
  const auto got = ClientMessage::decode(frame);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, ClientMessage(CM::SetJpegQuality{85}));
}

TEST(ClientMessageDiagnostic, ShowsFieldsAndHidesSecrets) {
  EXPECT_EQ(ClientMessage(CM::InputTap{7, 0.5f, 1.0f}).diagnostic(), "InputTap { window_id: 7, x: 0.5, y: 1 }");
  EXPECT_EQ(ClientMessage(CM::ListWindows{}).diagnostic(), "ListWindows");
  EXPECT_EQ(ClientMessage(CM::InputScrollPage{1, ScrollPageDirection::Down, 0.25f, 0, 1}).diagnostic(),
            "InputScrollPage { window_id: 1, direction: Down, amount_ratio: 0.25, x: 0, y: 1 }");
  EXPECT_EQ(ClientMessage(CM::Auth{"tok", ClientInfo{"ios", "1.2"}, LastSessionHint{9, std::nullopt, "a\"b"}, {}})
                .diagnostic(),
            "Auth { token: <redacted>, client_info: ClientInfo { app_platform: \"ios\", app_version: \"1.2\" }, "
            "last_session_hint: LastSessionHint { window_id: 9, app_name: absent, title: \"a\\\"b\" }, "
            "app_pubkey: absent }");

  // The mask reveals neither the content nor the length.
  const std::string short_token = ClientMessage(CM::Auth{"x", {}, {}, {}}).diagnostic();
  const std::string long_token = ClientMessage(CM::Auth{"s3cret-pairing-token-0123456789", {}, {}, {}}).diagnostic();
  EXPECT_EQ(short_token, long_token);
  EXPECT_EQ(long_token.find("s3cret"), std::string::npos);

  const std::string unlock = ClientMessage(CM::UnlockRequest{"hunter2"}).diagnostic();
  EXPECT_EQ(unlock.find("hunter2"), std::string::npos);
  EXPECT_EQ(unlock, ClientMessage(CM::UnlockRequest{"x"}).diagnostic());
  EXPECT_EQ(ClientMessage(CM::UnlockRequest{}).diagnostic(), "UnlockRequest { secret: absent }");

  // Pasted text and typed keys show only their size.
  const std::string paste = ClientMessage(CM::ClipboardPaste{3, "my password"}).diagnostic();
  EXPECT_EQ(paste, "ClipboardPaste { window_id: 3, text: <11 bytes> }");
  EXPECT_EQ(ClientMessage(CM::InputKey{3, "p", {"shift"}}).diagnostic(),
            "InputKey { window_id: 3, key: <1 bytes>, modifiers: [\"shift\"] }");
}

}  // namespace
}  // namespace korvel::core

namespace korvel::core {
namespace {

TEST(ClientMessageSecrets, WipeZeroesTheTokenTheUnlockSecretAndThePasteTextOnly) {
  const std::string token(40, 't');
  CM auth = CM::Auth{token, std::nullopt, LastSessionHint{7, "iTerm2", "build"}, std::nullopt};
  CM unlock = CM::UnlockRequest{std::string("hunter2")};
  CM no_secret = CM::UnlockRequest{std::nullopt};
  CM paste = CM::ClipboardPaste{3, "echo secret"};
  CM key = CM::InputKey{3, "k", {"ctrl"}};
  for (CM* m : {&auth, &unlock, &no_secret, &paste, &key}) wipe_secrets(*m);

  const auto all_zero = [](const std::string& s) { return s.find_first_not_of('\0') == std::string::npos; };
  const auto& a = *auth.get_if<CM::Auth>();
  EXPECT_EQ(a.token.size(), token.size());
  EXPECT_TRUE(all_zero(a.token));
  EXPECT_EQ(a.last_session_hint->app_name, "iTerm2");  // only the secret goes
  EXPECT_TRUE(all_zero(*unlock.get_if<CM::UnlockRequest>()->secret));
  EXPECT_FALSE(no_secret.get_if<CM::UnlockRequest>()->secret);
  EXPECT_TRUE(all_zero(paste.get_if<CM::ClipboardPaste>()->text));
  EXPECT_EQ(paste.get_if<CM::ClipboardPaste>()->window_id, 3u);
  EXPECT_EQ(key, CM(CM::InputKey{3, "k", {"ctrl"}}));
}

}  // namespace
}  // namespace korvel::core
