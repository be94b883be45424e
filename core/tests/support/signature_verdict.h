/* An outside check of the core's signatures: PyNaCl verifies an Ed25519 signature over
 * SHA-256(data), XORed with SHA-256(claim) when there is a claim, as the core signs. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

namespace coretest {

/* "valid\n" or "invalid\n" (or Python's complaint); the script is written into `dir`. */
inline std::string signature_verdict(const std::string &dir, const std::vector<uint8_t> &pubkey,
                                     const std::vector<uint8_t> &data, const std::vector<uint8_t> &claim,
                                     const std::vector<uint8_t> &sig) {
  auto hex = [](const std::vector<uint8_t> &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
      s += digits[v >> 4];
      s += digits[v & 15];
    }
    return s.empty() ? std::string("''") : s;
  };
  std::string script = dir + "/verify.py";
  std::ofstream(script) << "import sys, hashlib, nacl.signing, nacl.exceptions\n"
                           "pk, data, claim, sig = (bytes.fromhex(a) for a in sys.argv[1:5])\n"
                           "d = hashlib.sha256(data).digest()\n"
                           "if claim:\n"
                           "    c = hashlib.sha256(claim).digest()\n"
                           "    d = bytes(a ^ b for a, b in zip(d, c))\n"
                           "try:\n"
                           "    nacl.signing.VerifyKey(pk).verify(d, sig)\n"
                           "    print('valid')\n"
                           "except nacl.exceptions.BadSignatureError:\n"
                           "    print('invalid')\n";
  std::string cmd = "/usr/bin/python3 " + script + " " + hex(pubkey) + " " + hex(data) + " " + hex(claim) + " " +
                    hex(sig) + " 2>&1";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  return out;
}

}  // namespace coretest
