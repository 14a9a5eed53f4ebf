// The credential classes: what each puts into an assertion request, their
// archives (one read back by python3's plistlib) and decoding rules, and the
// Game Center credential from the local player stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "AuthTestSupport.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRAuthErrors.h"
#include "auth/FIRAuthProviderIDs.h"
#include "auth/FIREmailAuthProvider.h"
#include "auth/FIRFacebookAuthProvider.h"
#include "auth/FIRGameCenterAuthProvider.h"
#include "auth/FIRGitHubAuthProvider.h"
#include "auth/FIROAuthCredential.h"
#include "auth/FIRPhoneAuthCredential.h"
#include "auth/FIRRarivuAuthProvider.h"
#include "auth/FIRTwitterAuthProvider.h"
#include "auth/FIRVerifyAssertionRequest.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/KeyedArchiver.h"
#include "os/gamekit/GKLocalPlayer.h"
#include "os/runtime/Runtime.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace {

using authtest::AuthTest;
using Opt = std::optional<std::string>;

// This set goes to the unarchiver with each archive, so one helper can read back whichever
// credential was written. The names must match the class names stored in the archives, such as the
// one given to the node built by hand in the email test.
const std::set<std::string> kCredentialClasses{"FIREmailPasswordAuthCredential",
                                               "FIRFacebookAuthCredential",
                                               "FIRGameCenterAuthCredential",
                                               "FIRGitHubAuthCredential",
                                               "FIRRarivuAuthCredential",
                                               "FIRTwitterAuthCredential",
                                               "FIROAuthCredential",
                                               "FIRPhoneAuthCredential"};

// The key "root" has to agree with the one unarchive asks for and with the one the Python script
// looks up under $top. An error is recorded with EXPECT because the fatal ASSERT macros can't be
// used in a function that returns a value.
os::Data archive(const FIRAuthCredential& credential) {
  os::ErrorPtr error;
  os::Data data =
      os::KeyedArchiver::archivedDataWithRootObject("root", credential.encodeWithCoder(), &error);
  EXPECT_EQ(nullptr, error);
  return data;
}

// On failure this records the error and hands back an empty node, so the caller goes on. A test
// that expects a decoder to return null therefore can't pass on an unreadable archive, since the
// failure has already been recorded here.
os::ArchiveNode unarchive(const os::Data& data) {
  os::ErrorPtr error;
  auto node = os::KeyedUnarchiver::unarchivedObject(data, "root", kCredentialClasses, &error);
  // The error is looked at only when it is set, so a failure that comes without one prints 0
  // instead of dereferencing null.
  EXPECT_TRUE(node.has_value()) << (error ? error->code : 0);
  return node.value_or(os::ArchiveNode{});
}

// A node as an archive would give it back.
os::ArchiveNode roundTrip(const FIRAuthCredential& credential) {
  return unarchive(archive(credential));
}

// One table drives the credentials that can fill a request, a second those that must throw. All
// six request fields are compared for each row, so a credential that sets a field it should leave
// alone fails as surely as one that omits a field.
TEST(FIRAuthCredentialTest, EachCredentialFillsTheAssertionRequestOrRefuses) {
  auto configuration = std::make_shared<FIRAuthRequestConfiguration>("key");
  // The rows fill these by position, so the order of the fields matters. {{}, "tw-token",
  // "tw-secret"} means no ID token, that access token and that secret, with the last three left as
  // nullopt. An absent value is nullopt and not "": the Rarivu row made with an empty access token
  // expects nullopt.
  struct Filled {
    Opt IDToken{}, accessToken{}, secret{}, requestURI{}, sessionID{}, pendingToken{};
  };
  struct Case {
    const char* name;
    FIRAuthCredentialPtr credential;
    std::string provider;
    Filled expected;
  } cases[] = {
      {"facebook",
       FIRFacebookAuthProvider::credentialWithAccessToken("fb-access"),
       FIRFacebookAuthProviderID,
       {{}, "fb-access"}},
      {"github",
       FIRGitHubAuthProvider::credentialWithToken("gh-token"),
       FIRGitHubAuthProviderID,
       {{}, "gh-token"}},
      {"rarivu",
       FIRRarivuAuthProvider::credentialWithIDToken("rv-id", "rv-access"),
       FIRRarivuAuthProviderID,
       {"rv-id", "rv-access"}},
      {"rarivu without access token",
       FIRRarivuAuthProvider::credentialWithIDToken("rv-id", ""),
       FIRRarivuAuthProviderID,
       {"rv-id", {}}},
      {"twitter",
       FIRTwitterAuthProvider::credentialWithToken("tw-token", "tw-secret"),
       FIRTwitterAuthProviderID,
       {{}, "tw-token", "tw-secret"}},
      {"oauth tokens",
       std::make_shared<FIROAuthCredential>("idp.example", "o-id", "o-access", "o-secret",
                                            "o-pending"),
       "idp.example",
       {"o-id", "o-access", "o-secret", {}, {}, "o-pending"}},
      {"oauth web link",
       FIROAuthCredential::initWithProviderID("idp.example", "session-1", "https://x/cb?link=1"),
       "idp.example",
       {{}, {}, {}, "https://x/cb?link=1", "session-1", {}}},
  };
  for (const auto& c : cases) {
    // Fatal, because the lines below dereference the credential.
    ASSERT_NE(nullptr, c.credential) << c.name;
    EXPECT_EQ(c.provider, c.credential->provider()) << c.name;
    // Each row gets a new request, so no field can be left over from the credential before it.
    FIRVerifyAssertionRequest request(c.credential->provider(), configuration);
    c.credential->prepareVerifyAssertionRequest(request);
    EXPECT_EQ(c.expected.IDToken, request.providerIDToken) << c.name;
    EXPECT_EQ(c.expected.accessToken, request.providerAccessToken) << c.name;
    EXPECT_EQ(c.expected.secret, request.providerOAuthTokenSecret) << c.name;
    EXPECT_EQ(c.expected.requestURI, request.requestURI) << c.name;
    EXPECT_EQ(c.expected.sessionID, request.sessionID) << c.name;
    EXPECT_EQ(c.expected.pendingToken, request.pendingToken) << c.name;
    // The summary names the credential without any of its secrets.
    std::string summary = os::Value(c.credential->summary()).description();
    // Every sample is searched for in every row's summary, and as a substring, so a token embedded
    // in longer text is found too.
    for (const auto& secret : {"fb-access", "gh-token", "rv-id", "tw-secret", "o-access"}) {
      EXPECT_EQ(std::string::npos, summary.find(secret)) << c.name;
    }
  }

  // These credentials can't be turned into an assertion request. The base class raises its own
  // exception name, while the two subclasses share the "not implemented" name and give their class
  // in the reason.
  struct Refusal {
    FIRAuthCredentialPtr credential;
    std::string name, reason;
  } refusals[] = {
      {std::make_shared<FIRAuthCredential>("some.provider"), "Attempt to call virtual method.",
       "This method must be overridden by a subclass."},
      {FIREmailAuthProvider::credentialWithEmailPassword("a@b.example", "pw"),
       FIRMethodNotImplementedException,
       "Attempt to call prepareVerifyAssertionRequest: on a FIREmailPasswordAuthCredential."},
      {std::make_shared<FIRGameCenterAuthCredential>("p", "https://k", os::Data{1}, os::Data{2}, 3,
                                                     "alias"),
       FIRMethodNotImplementedException,
       "Attempt to call prepareVerifyAssertionRequest: on a FIRGameCenterAuthCredential."},
  };
  for (const auto& r : refusals) {
    ASSERT_NE(nullptr, r.credential) << r.reason;
    FIRVerifyAssertionRequest request(r.credential->provider(), configuration);
    // The failure line inside the try is reached only if the call returns. An exception of another
    // type is not caught here and leaves the test body, which GoogleTest reports as a failure.
    try {
      r.credential->prepareVerifyAssertionRequest(request);
      ADD_FAILURE() << "no exception for " << r.credential->className();
    } catch (const os::Exception& e) {
      EXPECT_EQ(r.name, e.name());
      EXPECT_EQ(r.reason, e.reason());
    }
  }
}

// Covers a link credential taken through a real archive, then hand-built archives for each
// combination of present, empty and missing fields.
TEST(FIRAuthCredentialTest, EmailCredentialsCarryPasswordOrLinkAndDecodeByTheirRules) {
  auto link = FIREmailAuthProvider::credentialWithEmailLink("a@b.example", "https://l?oobCode=1");
  ASSERT_NE(nullptr, link);
  // Link and password credentials share the provider "password", so the provider can't tell them
  // apart; the empty password can.
  EXPECT_EQ("password", link->provider());
  EXPECT_EQ("", link->password());
  auto back = FIREmailPasswordAuthCredential::initWithCoder(roundTrip(*link));
  ASSERT_NE(nullptr, back);
  EXPECT_EQ("a@b.example", back->email());
  EXPECT_EQ("", back->password());
  EXPECT_EQ("https://l?oobCode=1", back->link());

  // Keeps a missing value apart from an empty one: a null pointer becomes a null node, while ""
  // becomes a node holding an empty string. The key itself is in the archive either way.
  auto text = [](const char* s) {
    return s ? os::ArchiveNode::of(os::Value(s)) : os::ArchiveNode::null();
  };
  struct Case {
    const char *email, *password, *link;
    bool decodes;
    const char* expectedLink;  // for what decodes: its link ("" for a password credential)
  } cases[] = {
      {"a@b.example", "pw", nullptr, true, ""},
      {"a@b.example", nullptr, "https://l", true, "https://l"},
      {"a@b.example", "pw", "https://l", true, ""},  // the password wins
      {"a@b.example", "", "https://l", true, "https://l"},
      {"a@b.example", nullptr, nullptr, false, ""},
      {"a@b.example", "", "", false, ""},
      {nullptr, "pw", "https://l", false, ""},
      {"", "pw", nullptr, false, ""},
  };
  for (const auto& c : cases) {
    // The object is put together by hand so that combinations such as a password together with a
    // link reach the decoder. It still goes through a real archive, so the decoder sees nodes as
    // the unarchiver delivers them.
    auto node = unarchive(os::KeyedArchiver::archivedDataWithRootObject(
        "root",
        os::ArchiveNode::object(
            "FIREmailPasswordAuthCredential",
            {{"email", text(c.email)}, {"password", text(c.password)}, {"link", text(c.link)}})));
    auto decoded = FIREmailPasswordAuthCredential::initWithCoder(node);
    // Fatal on a mismatch, so past this point a null result is one the row expected and the check
    // below merely skips it.
    ASSERT_EQ(c.decodes, decoded != nullptr)
        << (c.email ? c.email : "-") << "/" << (c.password ? c.password : "-");
    if (decoded) {
      // An empty link here shows that the password was chosen, even in the row that archived both.
      EXPECT_EQ(c.expectedLink, decoded->link());
      EXPECT_EQ("password", decoded->provider());
    }
  }
}

// Each credential is archived and then decoded by its own class. Where a class has several fields
// their values differ, so a decoder that swapped two of them would be caught.
TEST(FIRAuthCredentialTest, ProviderCredentialsRoundTripThroughTheirArchives) {
  auto rarivuCredential = FIRRarivuAuthProvider::credentialWithIDToken("rv-id", "rv-access");
  ASSERT_NE(nullptr, rarivuCredential);
  auto rarivu = FIRRarivuAuthCredential::initWithCoder(roundTrip(*rarivuCredential));
  ASSERT_NE(nullptr, rarivu);
  EXPECT_EQ("rv-id", rarivu->IDToken());
  EXPECT_EQ("rv-access", rarivu->accessToken());
  EXPECT_EQ(FIRRarivuAuthProviderID, rarivu->provider());
  // The secret is left empty on purpose, to see that decoding accepts a credential without one.
  auto twitterCredential = FIRTwitterAuthProvider::credentialWithToken("tw", "");
  ASSERT_NE(nullptr, twitterCredential);
  auto twitter = FIRTwitterAuthCredential::initWithCoder(roundTrip(*twitterCredential));
  ASSERT_NE(nullptr, twitter);
  EXPECT_EQ("tw", twitter->token());
  EXPECT_EQ("", twitter->secret());  // absent fields stay empty
  auto facebookCredential = FIRFacebookAuthProvider::credentialWithAccessToken("fb");
  ASSERT_NE(nullptr, facebookCredential);
  auto facebook = FIRFacebookAuthCredential::initWithCoder(roundTrip(*facebookCredential));
  ASSERT_NE(nullptr, facebook);
  EXPECT_EQ("fb", facebook->accessToken());
  auto gitHubCredential = FIRGitHubAuthProvider::credentialWithToken("gh");
  ASSERT_NE(nullptr, gitHubCredential);
  auto gitHub = FIRGitHubAuthCredential::initWithCoder(roundTrip(*gitHubCredential));
  ASSERT_NE(nullptr, gitHub);
  EXPECT_EQ("gh", gitHub->token());

  // OAuth: the tokens come back, the web flow's link and session do not.
  FIROAuthCredential oauth("idp.example", "o-id", "o-access", "o-secret", "o-pending");
  // Made with a session and a link but no tokens, so it has nothing besides its provider that the
  // archive is expected to give back.
  auto web = FIROAuthCredential::initWithProviderID("idp.example", "session", "https://cb");
  ASSERT_NE(nullptr, web);
  auto oauthBack = FIROAuthCredential::initWithCoder(roundTrip(oauth));
  ASSERT_NE(nullptr, oauthBack);
  EXPECT_EQ("idp.example", oauthBack->provider());
  EXPECT_EQ(Opt("o-id"), oauthBack->IDToken());
  EXPECT_EQ(Opt("o-access"), oauthBack->accessToken());
  EXPECT_EQ(Opt("o-secret"), oauthBack->secret());
  EXPECT_EQ(Opt("o-pending"), oauthBack->pendingToken());
  auto webBack = FIROAuthCredential::initWithCoder(roundTrip(*web));
  // Decoding succeeds even so: the result is a credential without link and session, not null. An
  // archive therefore can't carry a web sign-in that is still to be completed.
  ASSERT_NE(nullptr, webBack);
  EXPECT_EQ(std::nullopt, webBack->OAuthResponseURLString());
  EXPECT_EQ(std::nullopt, webBack->sessionID());

  // Phone: a temporary proof first, else a verification ID with its code.
  auto proofCredential =
      FIRPhoneAuthCredential::initWithTemporaryProof("proof", "+15550001", "phone");
  // The two forms are made by different functions but decoded by the same one, which has to tell
  // from the archived fields which form it has.
  ASSERT_NE(nullptr, proofCredential);
  auto proof = FIRPhoneAuthCredential::initWithCoder(roundTrip(*proofCredential));
  ASSERT_NE(nullptr, proof);
  EXPECT_EQ("proof", proof->temporaryProof());
  EXPECT_EQ("+15550001", proof->phoneNumber());
  auto codeCredential = FIRPhoneAuthCredential::initWithProviderID("phone", "vid", "123456");
  ASSERT_NE(nullptr, codeCredential);
  auto code = FIRPhoneAuthCredential::initWithCoder(roundTrip(*codeCredential));
  ASSERT_NE(nullptr, code);
  EXPECT_EQ("vid", code->verificationID());
  EXPECT_EQ("123456", code->verificationCode());
  EXPECT_EQ("phone", code->provider());
  // Half of a pair can be constructed and archived, but its archive is refused on decoding. Here
  // the verification ID lacks its code; below, the proof lacks its phone number.
  auto noCode = FIRPhoneAuthCredential::initWithProviderID("phone", "vid", "");
  ASSERT_NE(nullptr, noCode);
  EXPECT_EQ(nullptr, FIRPhoneAuthCredential::initWithCoder(roundTrip(*noCode)));
  auto noNumber = FIRPhoneAuthCredential::initWithTemporaryProof("proof", "", "phone");
  ASSERT_NE(nullptr, noNumber);
  EXPECT_EQ(nullptr, FIRPhoneAuthCredential::initWithCoder(roundTrip(*noNumber)));
}

// The same bytes are read twice, by the class's own decoder and by Python, so an error made alike
// in the archiver and the unarchiver would still show.
TEST(FIRAuthCredentialTest, GameCenterArchiveKeepsItsSixtyFourBitTimestampForPlistlib) {
  // This is 9223372036854775813, six above the largest signed 64-bit value, so a signed conversion
  // would turn it negative. The added 5 would be lost in a double, whose neighbouring values are
  // 2048 apart at this size.
  const uint64_t timestamp = (uint64_t{1} << 63) + 5;
  FIRGameCenterAuthCredential credential("G:1", "https://keys.example/k.cer", os::Data{0xde, 0xad},
                                         os::Data{0x01}, timestamp, "Ann");
  os::Data data = archive(credential);
  auto back = FIRGameCenterAuthCredential::initWithCoder(unarchive(data));
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(FIRGameCenterAuthProviderID, back->provider());
  EXPECT_EQ("G:1", back->playerID());
  EXPECT_EQ("https://keys.example/k.cer", back->publicKeyURL());
  EXPECT_EQ((os::Data{0xde, 0xad}), back->signature());
  EXPECT_EQ(os::Data{0x01}, back->salt());
  EXPECT_EQ(timestamp, back->timestamp());
  EXPECT_EQ("Ann", back->displayName());

  // An independent reader: plistlib finds the root object and its members.
  morvi_test::ScopedTempDir dir("credential archive");
  std::string path = (dir.path() / "credential.plist").string();
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before Python opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // In a keyed archive the members of an object refer to others by their index in $objects, and u
  // extracts that index from either form plistlib may return. The timestamp is printed without
  // such a lookup, so it must be stored as a number in the root object itself.
  auto result = morvi_test::runTool(
      {"/usr/bin/python3", "-c",
       "import plistlib,sys\n"
       "a=plistlib.load(open(sys.argv[1],'rb'))\n"
       "u=lambda r: r.data if hasattr(r,'data') else r['CF$UID']\n"
       "o=a['$objects']\n"
       "root=o[u(a['$top']['root'])]\n"
       "cls=o[u(root['$class'])]['$classname']\n"
       "print(cls, root['timestamp'], o[u(root['playerID'])], o[u(root['signature'])].hex(),"
       " o[u(root['displayName'])])\n",
       path});
  // Fatal, with the tool's output in the message, so a Python traceback is shown instead of a mere
  // mismatch of text.
  ASSERT_EQ(0, result.exitCode()) << result.output;
  // The signature bytes 0xde 0xad appear as "dead" through hex().
  EXPECT_EQ("FIRGameCenterAuthCredential " + std::to_string(timestamp) + " G:1 dead Ann\n",
            result.output);
}

class GameCenterProviderTest : public AuthTest {
 protected:
  // The class registration and the player's identity live outside the fixture and would outlast
  // the test. They are undone here because the test below begins by asserting that the class is
  // not registered.
  void TearDown() override {
    os::gamekit::GKLocalPlayer::unregisterClass();
    os::gamekit::GKLocalPlayer::localPlayer()->setIdentity({});
    AuthTest::TearDown();
  }
  // onMain tells whether the completion ran on the main queue. It has to be taken inside the
  // completion, as the waiting code can't find it out afterwards.
  struct Answer {
    std::shared_ptr<FIRGameCenterAuthCredential> credential;
    os::ErrorPtr error;
    bool onMain = false;
  };
  // The completion owns what it writes to: one that comes after the wait gave
  // up is harmless.
  Answer get() {
    // The flag is atomic because the completion may run on another thread than the one that waits.
    struct State {
      std::atomic<bool> done{false};
      Answer answer;
    };
    auto state = std::make_shared<State>();
    FIRGameCenterAuthProvider::getCredentialWithCompletion([state](auto credential, auto error) {
      // The answer is written before the flag is set, so a waiter that sees the flag also sees the
      // whole answer. In the other order it could read one half written.
      state->answer = {credential, error, os::dispatch::Queue::main()->isCurrent()};
      state->done = true;
    });
    EXPECT_TRUE(os::dispatch::waitUntil([state] { return state->done.load(); }, 10));
    return state->answer;
  }
};

// One identity is changed step by step and set again after each change, so the order of the steps
// matters: each relies on what the earlier ones left in place.
TEST_F(GameCenterProviderTest, AbsentUnauthenticatedAndSignedInPlayers) {
  os::gamekit::GKLocalPlayer::Identity identity;
  identity.authenticated = true;
  identity.playerID = "G:42";
  identity.alias = "Player 42";
  identity.publicKeyURL = "https://keys.example/p.cer";
  identity.signature = {1, 2, 3};
  identity.salt = {4};
  identity.timestamp = 1700000000123;
  // The player is already complete and signed in before the class is registered, so the first
  // error can only come from the missing class.
  os::gamekit::GKLocalPlayer::localPlayer()->setIdentity(identity);

  // The class is not registered: the app does not link the game framework.
  ASSERT_EQ(nullptr, os::runtime::lookUpClass("GKLocalPlayer"));
  auto absent = get();
  EXPECT_EQ(nullptr, absent.credential);
  ASSERT_NE(nullptr, absent.error);
  EXPECT_EQ(FIRAuthErrorCodeGameKitNotLinked, absent.error->code);

  // Nothing but the registration changes between the two calls, and the result goes from the "not
  // linked" error to a credential.
  os::gamekit::GKLocalPlayer::registerClass();
  auto signedIn = get();
  ASSERT_EQ(nullptr, signedIn.error);
  ASSERT_NE(nullptr, signedIn.credential);
  EXPECT_TRUE(signedIn.onMain);
  EXPECT_EQ("G:42", signedIn.credential->playerID());
  EXPECT_EQ("Player 42", signedIn.credential->displayName());
  EXPECT_EQ("https://keys.example/p.cer", signedIn.credential->publicKeyURL());
  EXPECT_EQ((os::Data{1, 2, 3}), signedIn.credential->signature());
  EXPECT_EQ(os::Data{4}, signedIn.credential->salt());
  EXPECT_EQ(1700000000123u, signedIn.credential->timestamp());

  // The player stays authenticated and only the signature fails. That error reaches the caller
  // with its own domain instead of being replaced by an auth error.
  identity.signatureError = os::makeError("GKErrorDomain", 3);
  os::gamekit::GKLocalPlayer::localPlayer()->setIdentity(identity);
  auto failed = get();
  EXPECT_EQ(nullptr, failed.credential);
  ASSERT_NE(nullptr, failed.error);
  EXPECT_EQ("GKErrorDomain", failed.error->domain);

  // The signature error is still set, so getting the "not authenticated" code shows that a player
  // who isn't signed in is reported ahead of a failing signature.
  identity.authenticated = false;
  os::gamekit::GKLocalPlayer::localPlayer()->setIdentity(identity);
  auto unauthenticated = get();
  ASSERT_NE(nullptr, unauthenticated.error);
  EXPECT_EQ(FIRAuthErrorCodeLocalPlayerNotAuthenticated, unauthenticated.error->code);
}

}  // namespace
