#pragma once

#include <openssl/evp.h>

#include <sstream>
#include <string>

namespace velmora::test {

/// The MD5 of `bytes` in lower-case hex, computed here rather than by the emulator under test.
inline std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    std::ostringstream out;
    for (unsigned i = 0; i < len; ++i)
        out << "0123456789abcdef"[digest[i] >> 4] << "0123456789abcdef"[digest[i] & 15];
    return out.str();
}

}  // namespace velmora::test
