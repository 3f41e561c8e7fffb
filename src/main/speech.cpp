/*
 * Turns a speak request into one detached run of the external speech program. tts_speak looks the
 * program up, cuts the text, stops there if nothing but white space is left, cancels earlier
 * speech and only then starts the new run. The helpers for rate, language and arguments keep no
 * state. The availability answer is the one value remembered between calls; speaking and stopping
 * look the program up afresh.
 */
#include "speech.h"

#include <brimo/os/process.h>

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "unicode.h"

namespace brimo::shell {
namespace {

constexpr std::string_view kSpeechProgram = "spd-say";
constexpr float kMinRate = 0.1f;
constexpr float kMaxRate = 2.0f;
constexpr std::int32_t kMinSpeed = -100;
constexpr std::int32_t kMaxSpeed = 100;

// Cancels earlier speech and waits for the cancel call; whether it started
// and how it ended do not matter.
void cancel_speech(const std::string& program) {
  (void)os::run(os::ProcessSpec{program, {"-C"}, os::Stdio::Inherit, os::Stdio::Inherit,
                                os::Stdio::Inherit});
}

// Float to int32 as a saturating cast: NaN gives 0, out-of-range values
// the nearest bound.
std::int32_t saturate_to_i32(float value) {
  if (std::isnan(value)) return 0;
  // 2147483648.0f is 2^31, which a float holds exactly, while INT32_MAX would round up to it;
  // hence >= here. The cast below is undefined outside the int32 range, so both bounds must be
  // tested first.
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value < -2147483648.0f) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<std::string> speech_program() {
  auto done = os::run(os::ProcessSpec{"which", {std::string(kSpeechProgram)}, os::Stdio::Inherit,
                                      os::Stdio::Null, os::Stdio::Null});
  if (done && done->exited && done->status == 0) return std::string(kSpeechProgram);
  return std::nullopt;
}

float rate_to_single(double value) {
  // Round to nearest: magnitudes from FLT_MAX plus half its last unit on
  // round to infinity, those just above FLT_MAX to FLT_MAX.
  constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
  // Narrowing a double beyond the float range is undefined, so such values are settled before the
  // cast. For example, 1e39 becomes infinity, which speech_speed then limits to 2.0.
  if (std::isnan(value)) return NAN;
  if (std::fabs(value) >= kOverflow) return value > 0 ? INFINITY : -INFINITY;
  if (std::fabs(value) > static_cast<double>(FLT_MAX)) return value > 0 ? FLT_MAX : -FLT_MAX;
  return static_cast<float>(value);
}

float rate_to_single(std::int64_t value) { return static_cast<float>(value); }
float rate_to_single(std::uint64_t value) { return static_cast<float>(value); }

std::string speech_speed(float rate) {
  // fmax returns its other operand when one is NaN, so a NaN rate becomes 0.1 and ends as "-90". A
  // rate of 1.25 gives 0.25, then "25".
  float x = std::fmax(rate, kMinRate);
  x = std::fmin(x, kMaxRate);
  float offset = x - 1.0f;
  float y = offset * 100.0f;
  std::int32_t speed = saturate_to_i32(std::round(y));
  if (speed < kMinSpeed) speed = kMinSpeed;
  if (speed > kMaxSpeed) speed = kMaxSpeed;
  return std::to_string(speed);
}

std::string speech_language(std::string_view lang) {
  // "fa-IR" gives "fa". Without a separator find_first_of returns npos and substr keeps the whole
  // text.
  return std::string(lang.substr(0, lang.find_first_of("-_")));
}

std::string_view cut_speech_text(std::string_view text) {
  return first_code_points(text, kMaxSpokenCodePoints);
}

std::vector<std::string> speech_arguments(std::string_view cut_text,
                                          const std::optional<std::string>& lang, float rate) {
  std::vector<std::string> args{"-r", speech_speed(rate)};
  if (lang) {
    args.emplace_back("-l");
    args.push_back(speech_language(*lang));
  }
  // Ends the options, so a text that begins with "-" is spoken rather than read as an option.
  args.emplace_back("--");
  args.emplace_back(cut_text);
  return args;
}

std::expected<void, std::string> tts_speak(std::string_view text,
                                           const std::optional<std::string>& lang,
                                           std::optional<float> rate) {
  auto program = speech_program();
  if (!program) return std::unexpected(std::string("no tts backend"));
  std::string_view cut = cut_speech_text(text);
  // Tested before the cancel, so a blank request succeeds and leaves running speech alone.
  if (is_blank(cut)) return {};
  // Must finish before the new run starts, or a late cancel could silence the new text.
  cancel_speech(*program);
  auto started = os::start_detached(os::ProcessSpec{*program, speech_arguments(cut, lang, rate.value_or(1.0f)),
                                                    os::Stdio::Inherit, os::Stdio::Null, os::Stdio::Null});
  if (!started) return std::unexpected(started.error());
  return {};
}

void tts_stop() {
  if (auto program = speech_program()) cancel_speech(*program);
}

bool SpeechAvailability::get() {
  if (!computed_) {
    value_ = speech_program().has_value();
    computed_ = true;
  }
  return value_;
}

bool tts_available() {
  static SpeechAvailability cache;
  return cache.get();
}

}  // namespace brimo::shell
