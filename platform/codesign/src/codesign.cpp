/*
 * Accepts an installer only when an external verifier approves its signature and the signer's name
 * matches the policy. The verifier's standard output is reduced to a verdict and a list of signer
 * subjects, and each subject is then compared with the publisher. Every check that does not pass
 * ends in an error text, so success is reached only at the end of the sequence.
 */
#include "brimo/codesign/codesign.h"

#include "brimo/os/process.h"
#include "brimo/settings.h"

namespace brimo::codesign {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool has_authenticode(const std::filesystem::path& file) {
  const std::string name = ascii_lower(file.filename().string());
  return name.ends_with(".exe") || name.ends_with(".msi");
}

}  // namespace

Policy default_policy() {
  return Policy{std::filesystem::path(std::string(settings::kTrustedRoots)),
                std::string(settings::kInstallerPublisher)};
}

Report parse_report(std::string_view output) {
  Report report;
  bool in_signer_block = false;
  std::string_view last;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    const std::string_view line = trim(output.substr(0, nl));
    // The last line may lack a line feed; npos then makes the whole rest the line and empties the
    // output, which ends the loop.
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.empty()) continue;
    last = line;
    if (line == "Signer's certificate:") {
      // The flag is cleared after one subject, so later certificates printed under the same
      // heading are not taken for signers. A second heading sets it again for the next signature.
      in_signer_block = true;
    } else if (in_signer_block && line.starts_with("Subject:")) {
      // The first certificate of the block is the signer's own.
      report.signer_subjects.emplace_back(trim(line.substr(8)));
      in_signer_block = false;
    }
  }
  report.succeeded = last == "Succeeded";
  return report;
}

bool subject_names_publisher(std::string_view subject, std::string_view publisher) {
  std::size_t cn_marks = 0;
  // Counts the text anywhere, also inside other values: "/O=xCN=B/CN=B" has two marks and is
  // refused before any component is compared.
  for (auto at = subject.find("CN="); at != std::string_view::npos; at = subject.find("CN=", at + 1)) {
    ++cn_marks;
  }
  if (cn_marks != 1) return false;
  std::size_t common_names = 0;
  bool matches = false;
  while (!subject.empty()) {
    if (subject.front() == '/') {
      subject.remove_prefix(1);
      continue;
    }
    const auto slash = subject.find('/');
    const std::string_view part = subject.substr(0, slash);
    // The slash stays at the front and is skipped on the next turn, as are repeated slashes.
    // "/C=XX/CN=Name" thus yields "C=XX" and then "CN=Name".
    subject = slash == std::string_view::npos ? std::string_view{} : subject.substr(slash);
    if (part.starts_with("CN=")) {
      ++common_names;
      matches = part.substr(3) == publisher;
    }
  }
  // A single mark can still sit inside another value, as in "/O=xCN=B", which leaves common_names
  // at 0. The publisher test keeps a bare "CN=" from matching an empty name.
  return common_names == 1 && matches && !publisher.empty();
}

std::expected<void, std::string> verify(const std::filesystem::path& file, const Policy& policy) {
  if (!has_authenticode(file)) {
    return std::unexpected("this installer kind has no signature check on this platform");
  }
  if (policy.trusted_roots.empty() || policy.publisher.empty()) {
    return std::unexpected("no trusted roots or publisher configured");
  }
  os::ProcessSpec proc;
  proc.program = policy.tool;
  proc.args = {"verify", "-in", file.string(), "-CAfile", policy.trusted_roots.string()};
  proc.in = os::Stdio::Null;
  proc.out = os::Stdio::Capture;
  proc.err = os::Stdio::Capture;
  auto finished = os::run(proc);
  if (!finished) return std::unexpected("cannot run " + policy.tool + ": " + finished.error());
  const Report report = parse_report(finished->out);
  // Exit status and printed verdict must agree; a run that ended abnormally or lacks the final
  // verdict line is refused even if the other signs are good.
  if (!finished->exited || finished->status != 0 || !report.succeeded) {
    return std::unexpected("the signature is missing, broken or not trusted");
  }
  // Without this test an empty list would pass the loop below with no name compared.
  if (report.signer_subjects.empty()) return std::unexpected("no signer certificate found");
  for (const auto& subject : report.signer_subjects) {
    if (!subject_names_publisher(subject, policy.publisher)) {
      return std::unexpected("signed by " + subject + ", not by " + policy.publisher);
    }
  }
  return {};
}

}  // namespace brimo::codesign
