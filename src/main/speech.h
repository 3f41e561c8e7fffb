// Native speech for the page through the external speech program
// "spd-say", looked up with "which". The command functions take plain
// values; the dispatcher reads them from the call's JSON arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimo::shell {

// The longest text spoken, in code points.
inline constexpr std::size_t kMaxSpokenCodePoints = 400;

// "spd-say" when `which spd-say` ends with status 0; nothing otherwise
// (also when "which" cannot be started). Runs again at every call.
std::optional<std::string> speech_program();

// A JSON number as the nearest single-precision rate; a magnitude too large
// for a float becomes infinity.
float rate_to_single(double value);
float rate_to_single(std::int64_t value);
float rate_to_single(std::uint64_t value);

// The speed option's value for a rate, computed in single precision: the
// rate clamped to 0.1..2.0, (x - 1) * 100 rounded half away from zero,
// saturated to a 32-bit integer and clamped to -100..100.
std::string speech_speed(float rate);

// The language option's value: `lang` up to its first "-" or "_".
std::string speech_language(std::string_view lang);

// The text as spoken: its first 400 code points.
std::string_view cut_speech_text(std::string_view text);

// The speech program's arguments for an already cut text: "-r" R, then
// "-l" L when a language was given, then "--" and the text unchanged.
std::vector<std::string> speech_arguments(std::string_view cut_text,
                                          const std::optional<std::string>& lang, float rate);

// Speaks the text: cancels earlier speech (waited for) and starts the
// speech program detached. A blank text (after the cut) starts nothing.
// Errors: "no tts backend" when there is no speech program; the system's
// error text when it cannot be started.
std::expected<void, std::string> tts_speak(std::string_view text,
                                           const std::optional<std::string>& lang,
                                           std::optional<float> rate);

// Cancels speech when there is a speech program; never fails.
void tts_stop();

// Whether speech is possible, decided at the first call and kept for the
// rest of the process.
bool tts_available();

// The availability cache behind `tts_available`: computed once, then the
// stored answer. Plain values: the speech commands run on the UI thread.
class SpeechAvailability {
 public:
  bool get();

 private:
  bool computed_ = false;
  bool value_ = false;
};

}  // namespace brimo::shell
