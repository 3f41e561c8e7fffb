#include "brimo/credstore/store.h"

#include <cstdint>

namespace brimo::credstore {

std::optional<std::size_t> utf16_units(std::string_view s) {
  std::size_t units = 0;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char b = byte(i);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char c = byte(i + k);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

std::expected<std::optional<std::string>, std::string> Store::read(std::string_view service,
                                                                   std::string_view account) {
  auto got = do_read(service, account);
  if (got && *got && !utf16_units(**got)) {
    return std::unexpected(std::string("the stored secret is not valid text"));
  }
  return got;
}

std::expected<void, std::string> Store::write(std::string_view service, std::string_view account,
                                              std::string_view secret) {
  const auto units = utf16_units(secret);
  if (!units) return std::unexpected(std::string("the secret is not valid text"));
  if (*units > kMaxSecretUtf16Units) {
    return std::unexpected("the secret is longer than the credential store allows (" +
                           std::to_string(*units) + " UTF-16 units, at most " +
                           std::to_string(kMaxSecretUtf16Units) + ")");
  }
  return do_write(service, account, secret);
}

std::expected<void, std::string> Store::remove(std::string_view service,
                                               std::string_view account) {
  return do_remove(service, account);
}

}  // namespace brimo::credstore
