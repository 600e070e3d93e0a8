/*
 * Encodes bytes to standard padded Base64 and decodes it back strictly, throwing DecodeError with
 * the offending byte and its offset. Decoding uses kTable, built at compile time from kAlphabet,
 * where every byte outside the alphabet, '=' included, maps to kInvalid. The decoder reads all
 * complete groups through the table. It then checks the last group's length, padding and unused
 * bits separately, so only canonical padded text is accepted.
 */
#include "velmora_mcp/tools/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace velmora_mcp::tools::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// No symbol's value can equal this, since symbol values run from 0 to 63.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr unsigned char kPad = '=';

constexpr std::array<std::uint8_t, 256> decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto kTable = decode_table();

// Throws with the byte written as a number and its offset in the text, and never returns.
[[noreturn]] void invalid_symbol(std::size_t offset, unsigned char byte) {
  throw DecodeError(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Four symbols are written per started group of three bytes, so 5 bytes reserve (5 + 2) / 3 * 4
  // = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit number, which is cut into four 6-bit indexes from the top.
    const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16U) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8U) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18U) & 63U];
    out += kAlphabet[(n >> 12U) & 63U];
    out += kAlphabet[(n >> 6U) & 63U];
    out += kAlphabet[n & 63U];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte yields two symbols and "==", and two leftover bytes yield three symbols
    // and "=". Zero bits below the data fill out the last symbol.
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16U;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8U;
    out += kAlphabet[(n >> 18U) & 63U];
    out += kAlphabet[(n >> 12U) & 63U];
    out += rest == 2 ? kAlphabet[(n >> 6U) & 63U] : '=';
    out += '=';
  }
  return out;
}

// The complete groups before the last one are decoded first, reporting the
// first byte outside the alphabet ("=" included); the last group (possibly
// short, possibly padded) is checked afterwards. A stray byte at the very end
// of a text one symbol too long is reported before anything else, since that
// is usually a trailing line break.
std::string decode(std::string_view text) {
  // A text of length 4k + 1 can never be valid. If its last byte is outside the alphabet, it is
  // reported at once, before any earlier error.
  const std::size_t rem = text.size() % 4;
  if (rem == 1) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last != kPad && kTable[last] == kInvalid) invalid_symbol(text.size() - 1, last);
  }
  std::size_t body = text.size() - rem;
  // The last group is held back for the checks below. For example, 8 symbols give a body of 4, and
  // 6 symbols (remainder 2) also give a body of 4, leaving 2 symbols for the last group.
  if (rem == 0 && body >= 4) body -= 4;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  // Any '=' found here is invalid, since padding belongs only in the last group.
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      const std::uint8_t v = kTable[c];
      if (v == kInvalid) invalid_symbol(i + k, c);
      n = (n << 6U) | v;
    }
    out += static_cast<char>((n >> 16U) & 0xFFU);
    out += static_cast<char>((n >> 8U) & 0xFFU);
    out += static_cast<char>(n & 0xFFU);
  }

  // The last group.
  std::array<std::uint8_t, 4> morsels{};
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  // At most four bytes remain after body, so morsels cannot overflow.
  for (std::size_t k = 0; body + k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[body + k]);
    if (c == kPad) {
      // Padding may only follow two or three symbols.
      if (k < 2) invalid_symbol(body + k, c);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol that follows padding is reported at the first '=', not at itself.
    if (pads > 0) invalid_symbol(body + first_pad, kPad);
    const std::uint8_t v = kTable[c];
    if (v == kInvalid) invalid_symbol(body + k, c);
    morsels[symbols++] = v;
    last_symbol = c;
  }
  // One symbol alone cannot carry a byte, so a 5-symbol text ends here with length 5. Empty text
  // passes both checks and decodes to nothing.
  if (!text.empty() && symbols < 2) throw DecodeError(fmt::format("Invalid input length: {}", body + symbols));
  // Padding is required: two symbols without "==" give 2 % 4 != 0 and are rejected.
  if ((pads + symbols) % 4 != 0) throw DecodeError("Invalid padding");

  // 2, 3 or 4 symbols give 1, 2 or 3 bytes.
  const std::size_t bytes = symbols * 6 / 8;
  // The symbols are packed from bit 31 down, so the first decoded byte sits in the top eight bits.
  const std::uint32_t n = (static_cast<std::uint32_t>(morsels[0]) << 26U) |
                          (static_cast<std::uint32_t>(morsels[1]) << 20U) |
                          (static_cast<std::uint32_t>(morsels[2]) << 14U) |
                          (static_cast<std::uint32_t>(morsels[3]) << 8U);
  // The mask covers the bits below the decoded bytes. With 2 symbols it is the low 24 bits, so the
  // second symbol's low four bits must be zero, or the text is not the one encode would write.
  const std::uint32_t unused = bytes == 0 ? ~0U : (~0U >> (bytes * 8));
  if (symbols > 0 && (n & unused) != 0) {
    throw DecodeError(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1));
  }
  for (std::size_t b = 0; b < bytes; ++b) out += static_cast<char>((n >> (24U - 8U * b)) & 0xFFU);
  return out;
}

}  // namespace velmora_mcp::tools::base64
