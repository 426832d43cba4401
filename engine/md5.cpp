/*
 * Computes the MD5 digest of bytes in memory through one OpenSSL context, as raw bytes or, built
 * on that, as hex text.
 */
#include "engine/md5.hpp"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "engine/text.hpp"

namespace engine {

md5_digest md5(byte_view data)
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        fail("cannot set up the MD5 digest");
    // Fed in pieces: a RomFS can exceed what one call is meant to take.
    constexpr std::size_t kPiece = std::size_t(1) << 30;
    // 2.5 GiB goes in as 1, 1 and 0.5 GiB; empty data skips the loop and still gets the digest of
    // no bytes.
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, data.size() - at);
        if (EVP_DigestUpdate(ctx.get(), data.data() + at, n) != 1)
            fail("MD5 digest failed");
    }
    md5_digest digest{};
    unsigned int size = 0;
    // The length OpenSSL reports must fill the array exactly, or the digest is refused.
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size())
        fail("MD5 digest failed");
    return digest;
}

std::string md5_hex(byte_view data)
{
    return hex_text(md5(data));
}

}  // namespace engine
