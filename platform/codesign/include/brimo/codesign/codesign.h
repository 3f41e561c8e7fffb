// Code-signature check of an installer file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brimo::codesign {

// What a signature must satisfy.
struct Policy {
  std::filesystem::path trusted_roots;  // PEM bundle the signer's chain must end in
  std::string publisher;                // the signer certificate's CN, exactly
  std::string tool = "osslsigncode";    // the verifier program (PATH lookup)
};

// The compiled-in policy: kTrustedRoots and kInstallerPublisher.
Policy default_policy();

// Verifies the Authenticode signature of `file` (".exe" and ".msi", by the
// ASCII-lowercased name): the signature must be intact, chain to one of the
// trusted roots, and every signer certificate must carry exactly one common
// name, equal to the publisher. Kinds without a check on this platform fail.
// The error is a diagnostic detail (never shown to the page as is).
std::expected<void, std::string> verify(const std::filesystem::path& file, const Policy& policy);

// What the verifier printed, reduced to what the check needs.
struct Report {
  bool succeeded = false;                    // the final verdict line is "Succeeded"
  std::vector<std::string> signer_subjects;  // one per signature, as printed
};

// Reads the text `osslsigncode verify` writes.
Report parse_report(std::string_view output);

// True when the one-line subject (as "/C=../O=../CN=..") holds exactly one
// CN component and it equals `publisher`, and nothing else in it reads
// "CN=" (a value that itself contains "/CN=" is not accepted).
bool subject_names_publisher(std::string_view subject, std::string_view publisher);

}  // namespace brimo::codesign
