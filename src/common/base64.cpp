#include "common/base64.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace velmora::base64 {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr unsigned char kPad = '=';

struct Alphabet {
  std::string_view symbols;
  bool padded;
  std::array<std::uint8_t, 256> table;
};

constexpr Alphabet make_alphabet(std::string_view symbols, bool padded) {
  Alphabet a{symbols, padded, {}};
  for (auto& v : a.table) v = kInvalid;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    a.table[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
  }
  return a;
}

constexpr Alphabet kStandard =
    make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
constexpr Alphabet kUrl =
    make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

[[noreturn]] void invalid_symbol(std::size_t offset, unsigned char byte) {
  throw DecodeError(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

std::size_t encoded_size_with(const Alphabet& a, std::size_t size) {
  return a.padded ? (size + 2) / 3 * 4 : size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
}

void encode_append_with(const Alphabet& a, std::string& out, const unsigned char* bytes, std::size_t size) {
  out.reserve(out.size() + encoded_size_with(a, size));
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16U) | (std::uint32_t{bytes[i + 1]} << 8U) | bytes[i + 2];
    out += a.symbols[(n >> 18U) & 63U];
    out += a.symbols[(n >> 12U) & 63U];
    out += a.symbols[(n >> 6U) & 63U];
    out += a.symbols[n & 63U];
  }
  const std::size_t rest = size - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16U;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8U;
    out += a.symbols[(n >> 18U) & 63U];
    out += a.symbols[(n >> 12U) & 63U];
    if (rest == 2) out += a.symbols[(n >> 6U) & 63U];
    if (a.padded) out.append(rest == 2 ? 1 : 2, '=');
  }
}

std::string encode_with(const Alphabet& a, const unsigned char* bytes, std::size_t size) {
  std::string out;
  encode_append_with(a, out, bytes, size);
  return out;
}

// Where the first line break (CR or LF) of `text` is, or npos.
std::size_t first_line_break(std::string_view text) {
  const void* const lf = std::memchr(text.data(), '\n', text.size());
  const std::size_t before =
      lf == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
  const void* const cr = std::memchr(text.data(), '\r', before);
  if (cr != nullptr) return static_cast<std::size_t>(static_cast<const char*>(cr) - text.data());
  return lf == nullptr ? std::string_view::npos : before;
}

// The complete groups before the last one are decoded first, reporting the
// first byte outside the alphabet ("=" included); the last group (possibly
// short, possibly padded) is checked afterwards. A text one byte past whole
// groups whose last byte is outside the alphabet (a padded text with a
// trailing line break) is judged without that byte first, so that a fault
// earlier in it is named before the stray byte.
//
// A text broken into lines (MIME wraps Base64 at 76 columns, and editors
// end a file with a line break) is judged as if it ended just after its
// first line break: the break is named, or a fault before it, whatever the
// break's bytes and whatever follows it. Padding that ends a line is not
// taken for padding in the middle of the text.
//
// The bytes are written to `out`, which has room for `text.size() / 4 * 3 + 2`
// bytes and may be the text's own first byte: three bytes are written only
// after the four symbols they come from were read, so writing never overtakes
// reading. Returns how many bytes were written. Without `Write`, nothing is
// written and `out` is not used: the text is only judged.
template <bool Write = true>
std::size_t decode_with(const Alphabet& a, std::string_view text, char* out) {
  if (const std::size_t line_break = first_line_break(text);
      line_break != std::string_view::npos && line_break + 1 < text.size()) {
    // Judging the text up to its line break throws, the break being outside
    // the alphabet.
    decode_with<false>(a, text.substr(0, line_break + 1), nullptr);
    invalid_symbol(line_break, static_cast<unsigned char>(text[line_break]));
  }
  const std::size_t rem = text.size() % 4;
  if (rem == 1) {
    const auto last = static_cast<unsigned char>(text.back());
    if ((!a.padded || last != kPad) && a.table[last] == kInvalid) {
      decode_with<false>(a, text.substr(0, text.size() - 1), nullptr);
      invalid_symbol(text.size() - 1, last);
    }
  }
  std::size_t body = text.size() - rem;
  if (rem == 0 && body >= 4) body -= 4;

  [[maybe_unused]] char* const start = out;
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      const std::uint8_t v = a.table[c];
      if (v == kInvalid) invalid_symbol(i + k, c);
      n = (n << 6U) | v;
    }
    if constexpr (Write) {
      *out++ = static_cast<char>((n >> 16U) & 0xFFU);
      *out++ = static_cast<char>((n >> 8U) & 0xFFU);
      *out++ = static_cast<char>(n & 0xFFU);
    }
  }

  // The last group.
  std::array<std::uint8_t, 4> morsels{};
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[body + k]);
    if (a.padded && c == kPad) {
      // Padding may only follow two or three symbols.
      if (k < 2) invalid_symbol(body + k, c);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) invalid_symbol(body + first_pad, kPad);
    const std::uint8_t v = a.table[c];
    if (v == kInvalid) invalid_symbol(body + k, c);
    morsels[symbols++] = v;
    last_symbol = c;
  }
  if (!text.empty() && symbols < 2)
    throw DecodeError(fmt::format("Invalid input length: {}", body + symbols));
  if (a.padded && (pads + symbols) % 4 != 0) throw DecodeError("Invalid padding");

  const std::size_t bytes = symbols * 6 / 8;
  const std::uint32_t n =
      (static_cast<std::uint32_t>(morsels[0]) << 26U) | (static_cast<std::uint32_t>(morsels[1]) << 20U) |
      (static_cast<std::uint32_t>(morsels[2]) << 14U) | (static_cast<std::uint32_t>(morsels[3]) << 8U);
  const std::uint32_t unused = bytes == 0 ? ~0U : (~0U >> (bytes * 8));
  if (symbols > 0 && (n & unused) != 0) {
    throw DecodeError(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1));
  }
  if constexpr (Write) {
    for (std::size_t b = 0; b < bytes; ++b) *out++ = static_cast<char>((n >> (24U - 8U * b)) & 0xFFU);
    return static_cast<std::size_t>(out - start);
  } else {
    return 0;
  }
}

std::string decode_copy(const Alphabet& a, std::string_view text) {
  std::string out(text.size() / 4 * 3 + 2, '\0');
  out.resize(decode_with(a, text, out.data()));
  return out;
}

const unsigned char* data_of(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

}  // namespace

std::string encode(std::string_view bytes) {
  return encode_with(kStandard, data_of(bytes), bytes.size());
}
std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_with(kStandard, bytes.data(), bytes.size());
}
std::size_t encoded_size(std::size_t bytes) {
  return encoded_size_with(kStandard, bytes);
}
void encode_append(std::string& out, std::string_view bytes) {
  encode_append_with(kStandard, out, data_of(bytes), bytes.size());
}
std::string decode(std::string_view text) {
  return decode_copy(kStandard, text);
}
void check(std::string_view text) {
  decode_with<false>(kStandard, text, nullptr);
}
void decode_in_place(std::string& text) {
  text.resize(decode_with(kStandard, text, text.data()));
}

std::string encode_url(std::string_view bytes) {
  return encode_with(kUrl, data_of(bytes), bytes.size());
}
std::string encode_url(std::span<const std::uint8_t> bytes) {
  return encode_with(kUrl, bytes.data(), bytes.size());
}
std::string decode_url(std::string_view text) {
  return decode_copy(kUrl, text);
}

}  // namespace velmora::base64
