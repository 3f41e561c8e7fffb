// The embedded asset set: the placeholder page, kept Brotli-compressed in
// the program and decompressed at each look-up.
#include "brimo/context/app_context.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace brimo::embedded {
extern const unsigned char index_html[];
extern const std::size_t index_html_size;
}  // namespace brimo::embedded

namespace brimo::context {
namespace {

// Key order; looked up by binary search.
const std::array<StoredAsset, 1>& stored_assets() {
  static const std::array<StoredAsset, 1> table = {
      StoredAsset{"/index.html", {embedded::index_html, embedded::index_html_size}},
  };
  return table;
}

std::optional<std::string> brotli_decode(std::span<const unsigned char> in) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    const std::size_t used = out.size();
    out.resize(std::max<std::size_t>(1024, used * 2));
    std::size_t avail_out = out.size() - used;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.resize(out.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace

EmbeddedAssets::EmbeddedAssets() : entries_(stored_assets()) {}

std::span<const StoredAsset> EmbeddedAssets::entries() const { return entries_; }

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  auto it = std::ranges::lower_bound(entries_, key, std::less<>{}, &StoredAsset::key);
  if (it == entries_.end() || it->key != key) return std::nullopt;
  return brotli_decode(it->bytes);
}

}  // namespace brimo::context
