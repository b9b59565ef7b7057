// A stand-in for the system password-manager helper, for the transport's and
// the bridge's tests: native-messaging frames on standard input and output,
// the hello, the server side of the SRP exchange with a code and salt, and
// the three commands over a small login table.
//
// FAKE_PASSWORD_HELPER_SCRIPT picks a behaviour:
//   normal            the whole conversation
//   echo              answers every frame with the same object
//   hello-cmd-<n>     the hello answers cmd <n>; hello-no-cmd: no cmd
//   silent            reads, never answers
//   die-mid-frame     answers the hello with half a frame, then exits
//   length-<n>        answers the hello with a frame announcing <n> bytes
//                     (a valid object of that size up to 9,999,999)
//   no-pake           the m0 reply has no PAKE
//   m2-cmd-<n>        the m2 reply is cmd <n> without a payload
//   m2-no-payload     the m2 reply is cmd 2 without a payload
//   die-on-command    exits when the first command arrives
//   silent-commands   never answers a command
// FAKE_PASSWORD_HELPER_BASE64=1 and FAKE_PASSWORD_HELPER_PROTO=<0|1> set the
// capabilities; FAKE_PASSWORD_HELPER_ANSWER is the decrypted answer to
// commands 4 and 5 (JSON text; a small default otherwise) and
// FAKE_PASSWORD_HELPER_SAVE_STATUS the STATUS of command 6.
// FAKE_PASSWORD_HELPER_CODE is the code (default "123456") and
// FAKE_PASSWORD_HELPER_SALT the salt in hex (a fixed 16 bytes otherwise).
// FAKE_PASSWORD_HELPER_LOG names a file that gets one line per frame
// received: the cmd and, for commands, the decrypted command object.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Platform/core/encoding.h"
#include "Platform/core/random.h"
#include "Platform/crypto/aes128_gcm.h"
#include "Platform/crypto/big_unsigned.h"
#include "Platform/crypto/sha256.h"

using namespace halcyte;

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

const std::string kCode = env("FAKE_PASSWORD_HELPER_CODE", "123456");
const std::string kSalt = [] {
  auto given = hexDecode(env("FAKE_PASSWORD_HELPER_SALT"));
  return given && !given->empty() ? *given : std::string("fixed-salt-16byt");
}();

std::string H(std::string_view bytes) {
  auto digest = sha256(bytes);
  return std::string(digest.begin(), digest.end());
}

bool readExactly(std::string& out, std::size_t length) {
  while (out.size() < length) {
    char chunk[65536];
    ssize_t n = ::read(0, chunk, std::min(sizeof chunk, length - out.size()));
    if (n <= 0) return false;
    out.append(chunk, std::size_t(n));
  }
  return true;
}

std::optional<nlohmann::json> readFrame() {
  std::string prefix;
  if (!readExactly(prefix, 4)) return std::nullopt;
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | std::uint8_t(prefix[std::size_t(i)]);
  std::string body;
  if (!readExactly(body, length)) return std::nullopt;
  auto object = nlohmann::json::parse(body, nullptr, false);
  if (object.is_discarded()) return nlohmann::json::object();
  return object;
}

void writeRaw(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) std::exit(0);
    sent += std::size_t(n);
  }
}

std::string prefixFor(std::uint32_t length) {
  return {char(length & 0xff), char((length >> 8) & 0xff), char((length >> 16) & 0xff), char((length >> 24) & 0xff)};
}

void writeFrame(const nlohmann::json& object) {
  std::string body = object.dump();
  writeRaw(prefixFor(std::uint32_t(body.size())) + body);
}

struct Server {
  bool base64 = env("FAKE_PASSWORD_HELPER_BASE64") == "1";
  int protocol = std::atoi(env("FAKE_PASSWORD_HELPER_PROTO", "1").c_str());
  std::string tid;
  BigUnsigned A, B, b, v;
  std::string salt = kSalt;
  std::string key;  // 16 bytes once keyed
  std::string expectedM, hamk;
  int replies = 0;

  static const BigUnsigned& N() {
    static const BigUnsigned value = [] {
      // The same group as the client: read from the client's first message
      // would be circular, so the prime is spelled out once more here.
      return *BigUnsigned::fromHex(
          "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B"
          "302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE6"
          "49286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D"
          "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
          "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7D"
          "B3970F85A6E1E4C7ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
          "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF");
    }();
    return value;
  }
  static std::string pad(const BigUnsigned& x) { return x.paddedBytes(384); }

  std::string text(std::string_view bytes) const { return base64 ? base64Encode(bytes) : "0x" + hexEncode(bytes); }
  std::string plainText(std::string_view bytes) const { return base64 ? base64Encode(bytes) : hexEncode(bytes); }
  std::string decode(std::string text) const {
    if (!base64 && text.starts_with("0x")) text.erase(0, 2);
    return (base64 ? base64Decode(text) : hexDecode(text)).value_or(std::string());
  }

  static std::string pake(const nlohmann::json& object) { return base64Encode(object.dump()); }
  static nlohmann::json unpake(const nlohmann::json& request) {
    auto msg = nlohmann::json::parse(request.value("msg", std::string()), nullptr, false);
    if (!msg.is_object()) return {};
    auto inner = base64Decode(msg.value("PAKE", std::string()));
    if (!inner) return {};
    auto object = nlohmann::json::parse(*inner, nullptr, false);
    return object.is_discarded() ? nlohmann::json() : object;
  }

  nlohmann::json message1(const nlohmann::json& m0) {
    tid = m0.value("TID", std::string());
    A = BigUnsigned::fromBytes(decode(m0.value("A", std::string())));
    BigUnsigned g(5);
    BigUnsigned x = BigUnsigned::fromBytes(H(salt + H(tid + ":" + kCode)));
    v = g.modPow(x, N());
    BigUnsigned k = BigUnsigned::fromBytes(H(pad(N()) + pad(g)));
    b = BigUnsigned::fromBytes(randomBytes(32));
    B = ((k * v) % N() + g.modPow(b, N())) % N();
    BigUnsigned u = BigUnsigned::fromBytes(H(pad(A) + pad(B)));
    BigUnsigned S = ((A * v.modPow(u, N())) % N()).modPow(b, N());
    std::string K = H(S.bytes());
    key = K.substr(0, 16);
    std::string hN = H(N().bytes()), hG = H(pad(g)), mixed(32, '\0');
    for (int i = 0; i < 32; ++i) mixed[std::size_t(i)] = char(hN[std::size_t(i)] ^ hG[std::size_t(i)]);
    expectedM = H(mixed + H(tid) + salt + A.bytes() + B.bytes() + K);
    hamk = H(A.bytes() + expectedM + K);
    return {{"s", text(salt)}, {"B", text(B.bytes())}, {"PROTO", protocol}};
  }

  // The client's envelopes: C ‖ T ‖ IV.
  std::optional<std::string> openClient(const std::string& envelope) const {
    if (envelope.size() < 32) return std::nullopt;
    std::string iv = envelope.substr(envelope.size() - 16);
    std::string sealed = envelope.substr(0, envelope.size() - 16);
    return aes128GCMOpen(key, iv, sealed.substr(0, sealed.size() - 16), sealed.substr(sealed.size() - 16));
  }

  // Ours: IV ‖ C ‖ T, alternating a 96-bit nonce and a 128-bit IV.
  std::string sealServer(const std::string& plaintext) {
    bool nonce96 = (replies++ % 2) == 0;
    std::string iv = randomBytes(16);
    if (nonce96) iv.replace(12, 4, std::string(4, '\0'));
    else if (iv.substr(12) == std::string(4, '\0')) iv[15] = 1;
    auto sealed = aes128GCMSeal(key, nonce96 ? iv.substr(0, 12) : iv, plaintext);
    return iv + sealed->ciphertext + sealed->tag;
  }

  nlohmann::json message3(const nlohmann::json& m2) {
    if (protocol == 1) {
      std::string M = decode(m2.value("M", std::string()));
      if (M != expectedM) return {{"ErrCode", 3}};
      return {{"ErrCode", 0}, {"HAMK", text(hamk)}};
    }
    auto uploaded = openClient(decode(m2.value("v", std::string())));
    std::string expected = base64 ? v.bytes() : hexEncode(v.bytes());
    if (!uploaded || *uploaded != expected) return {{"ErrCode", 3}};
    return {{"ErrCode", 0}};
  }
};

const char* kDefaultAnswer =
    R"({"STATUS":0,"Entries":[{"USR":"alice","PWD":"alice-secret","sites":["example.com"]},)"
    R"({"USR":"bob","PWD":"Not Included","sites":["example.com"]}]})";

}  // namespace

int main() {
  std::string script = env("FAKE_PASSWORD_HELPER_SCRIPT", "normal");
  std::string logPath = env("FAKE_PASSWORD_HELPER_LOG");
  auto log = [&](const std::string& line) {
    if (logPath.empty()) return;
    std::ofstream(logPath, std::ios::app) << line << "\n";
  };
  Server server;
  bool sawM0 = false;
  while (auto request = readFrame()) {
    int cmd = request->value("cmd", -1);
    log("cmd " + std::to_string(cmd));
    if (script == "echo") {
      writeFrame(*request);
      continue;
    }
    if (script == "silent") continue;
    if (cmd == 14) {
      if (script == "die-mid-frame") {
        writeRaw(prefixFor(100) + "{\"cmd\":");
        return 0;
      }
      if (script.starts_with("length-")) {
        auto length = std::uint32_t(std::strtoul(script.c_str() + 7, nullptr, 10));
        std::string body;
        if (length >= 10 && length <= 9'999'999) body = "{\"x\":\"" + std::string(length - 8, 'a') + "\"}";
        writeRaw(prefixFor(length) + body);
        continue;
      }
      if (script == "hello-no-cmd") {
        writeFrame({{"capabilities", nlohmann::json::object()}});
        continue;
      }
      int answer = script.starts_with("hello-cmd-") ? std::atoi(script.c_str() + 10) : 14;
      writeFrame({{"cmd", answer},
                  {"capabilities", {{"shouldUseBase64", server.base64}, {"secretSessionVersion", server.protocol}}}});
    } else if (cmd == 2 && !sawM0) {
      sawM0 = true;
      if (script == "no-pake") {
        writeFrame({{"cmd", 2}, {"payload", nlohmann::json::object()}});
        continue;
      }
      writeFrame({{"cmd", 2}, {"payload", {{"PAKE", Server::pake(server.message1(Server::unpake(*request)))}}}});
    } else if (cmd == 2) {
      if (script.starts_with("m2-cmd-")) {
        writeFrame({{"cmd", std::atoi(script.c_str() + 7)}});
        continue;
      }
      if (script == "m2-no-payload") {
        writeFrame({{"cmd", 2}});
        continue;
      }
      writeFrame({{"cmd", 2}, {"payload", {{"PAKE", Server::pake(server.message3(Server::unpake(*request)))}}}});
    } else if (cmd == 4 || cmd == 5 || cmd == 6) {
      if (script == "die-on-command") return 0;
      auto payload = nlohmann::json::parse(request->value("payload", std::string()), nullptr, false);
      std::string commandText;
      if (payload.is_object()) {
        auto smsg = nlohmann::json::parse(payload.value("SMSG", std::string()), nullptr, false);
        if (smsg.is_object()) {
          auto opened = server.openClient(server.decode(smsg.value("SDATA", std::string())));
          if (opened) commandText = *opened;
        }
        log("command " + payload.value("QID", std::string()) + " " + commandText);
      }
      if (script == "silent-commands") continue;
      std::string answer = cmd == 6 ? "{\"STATUS\":" + env("FAKE_PASSWORD_HELPER_SAVE_STATUS", "0") + "}"
                                    : env("FAKE_PASSWORD_HELPER_ANSWER", kDefaultAnswer);
      nlohmann::json smsg{{"TID", server.tid}, {"SDATA", server.plainText(server.sealServer(answer))}};
      writeFrame({{"cmd", cmd}, {"payload", {{"SMSG", smsg}}}});
    } else {
      writeFrame({{"cmd", 0}});
    }
  }
  return 0;
}
