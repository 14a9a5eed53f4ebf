// Every server error message the RPC pipeline maps, with the client error
// code it becomes and how the message's text reaches that error. The map's
// unit test and its end-to-end test over the loopback service both read it.
#pragma once

#include <cstdint>

namespace authtest {

enum class MessageText {
  Detail,        // the text after the colon is the error's message
  Reason,        // the text after the colon is the failure reason
  WholeMessage,  // the whole server message is the error's message
  Fixed,         // the error has a fixed message; the text is not used
};

struct ServerMessage {
  const char* message;
  int64_t code;
  MessageText text;
};

inline constexpr ServerMessage kServerMessages[] = {
    {"USER_NOT_FOUND", 17011, MessageText::Detail},
    {"EMAIL_NOT_FOUND", 17011, MessageText::Detail},
    {"INVALID_LOCAL_ID", 17011, MessageText::Detail},
    {"TOKEN_EXPIRED", 17021, MessageText::Detail},
    {"TOO_MANY_ATTEMPTS_TRY_LATER", 17010, MessageText::Detail},
    {"INVALID_CUSTOM_TOKEN", 17000, MessageText::Detail},
    {"CREDENTIAL_MISMATCH", 17002, MessageText::Detail},
    {"INVALID_IDP_RESPONSE", 17004, MessageText::Detail},
    {"INVALID_PENDING_TOKEN", 17004, MessageText::Detail},
    {"USER_DISABLED", 17005, MessageText::Detail},
    {"OPERATION_NOT_ALLOWED", 17006, MessageText::Detail},
    {"PASSWORD_LOGIN_DISABLED", 17006, MessageText::Detail},
    {"EMAIL_EXISTS", 17007, MessageText::Fixed},
    {"INVALID_EMAIL", 17008, MessageText::Detail},
    {"INVALID_IDENTIFIER", 17008, MessageText::Detail},
    {"INVALID_PASSWORD", 17009, MessageText::Detail},
    {"CREDENTIAL_TOO_OLD_LOGIN_AGAIN", 17014, MessageText::Detail},
    {"INVALID_ID_TOKEN", 17017, MessageText::Detail},
    {"FEDERATED_USER_ID_ALREADY_LINKED", 17025, MessageText::Detail},
    {"WEAK_PASSWORD", 17026, MessageText::Reason},
    {"EXPIRED_OOB_CODE", 17029, MessageText::Detail},
    {"INVALID_OOB_CODE", 17030, MessageText::Detail},
    {"MISSING_EMAIL", 17034, MessageText::Detail},
    {"INVALID_SENDER", 17032, MessageText::Detail},
    {"INVALID_MESSAGE_PAYLOAD", 17031, MessageText::Detail},
    {"INVALID_RECIPIENT_EMAIL", 17033, MessageText::Detail},
    {"MISSING_IOS_BUNDLE_ID", 17036, MessageText::Detail},
    {"MISSING_ANDROID_PACKAGE_NAME", 17037, MessageText::Detail},
    {"UNAUTHORIZED_DOMAIN", 17038, MessageText::Detail},
    {"INVALID_CONTINUE_URI", 17039, MessageText::Detail},
    {"INVALID_PROVIDER_ID", 17071, MessageText::Detail},
    {"INVALID_DYNAMIC_LINK_DOMAIN", 17074, MessageText::Detail},
    {"MISSING_CONTINUE_URI", 17040, MessageText::Detail},
    {"INVALID_PHONE_NUMBER", 17042, MessageText::Detail},
    {"INVALID_SESSION_INFO", 17046, MessageText::Detail},
    {"INVALID_CODE", 17044, MessageText::Detail},
    {"SESSION_EXPIRED", 17051, MessageText::Detail},
    {"MISSING_IOS_APP_TOKEN", 17053, MessageText::Fixed},
    {"MISSING_APP_CREDENTIAL", 17047, MessageText::Detail},
    {"INVALID_APP_CREDENTIAL", 17048, MessageText::Detail},
    {"QUOTA_EXCEEDED", 17052, MessageText::WholeMessage},
    {"APP_NOT_VERIFIED", 17055, MessageText::WholeMessage},
    {"MISSING_CLIENT_IDENTIFIER", 17055, MessageText::Fixed},
    {"CAPTCHA_CHECK_FAILED", 17056, MessageText::WholeMessage},
};

}  // namespace authtest
