// FStringUtilities: text helpers of the database client.
//
// base64EncodedSha1() is the digest that node hashes are made of (SHA-1 of
// the UTF-8 bytes up to the first NUL, standard Base64 with padding: always
// 28 characters). The URL helpers percent-encode/-decode UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>

// base64EncodedSha1() of a text handed over in pieces (no copy of the text):
// append() the pieces, then finish() writes the 28 characters. Like the
// one-piece form, the text ends at its first NUL.
class FSha1Text {
 public:
  FSha1Text();
  void append(std::string_view piece);
  void finish(char* out);

 private:
  alignas(16) unsigned char context_[128];
  bool ended_ = false;
};

class FStringUtilities {
 public:
  static std::string base64EncodedSha1(std::string_view string);
  // The same 28 characters written to `out` (no allocation).
  static void base64EncodedSha1(std::string_view string, char* out);
  // "+" becomes a blank, then %XX escapes are decoded; when decoding fails
  // the text with the blanks is answered.
  static std::string urlDecoded(std::string_view string);
  // Every byte outside [A-Za-z0-9-_~] becomes %XX (uppercase hex).
  static std::string urlEncoded(std::string_view string);
  // Every "/" and "_" becomes "|".
  static std::string sanitizedForUserAgent(std::string_view string);
};
