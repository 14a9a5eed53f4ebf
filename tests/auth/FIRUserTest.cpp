// The signed-in user against the loopback identity service over HTTPS: made
// from a real sign-up's tokens, saved, loaded whole by a new auth object; its
// archive as plistlib reads it and archives plistlib writes; ID token
// parsing; the automatic sign-out.
#include <gtest/gtest.h>

#include <sstream>

#include "UserTestSupport.h"
#include "auth/FIRAdditionalUserInfo.h"
#include "auth/FIRAuthDataResult.h"
#include "auth/FIRAuthErrorUtils.h"
#include "os/foundation/Base64.h"

namespace {

using authtest::NotificationCounter;
using services::IdentityFault;

class FIRUserTest : public authtest::UserTest {
 protected:
  static std::string keychainService() { return std::string("rudivoze_auth_") + authtest::kAppID; }
  static std::optional<os::Data> savedArchive(const std::string& appName) {
    return os::security::Keychain::password(keychainService(),
                                            "rudivoze_auth_1_" + appName + "_rudivoze_user");
  }
};

TEST_F(FIRUserTest, ASavedUserLoadsWholeInANewAuthObject) {
  auto app = makeApp("alpha");
  auto first = authFor(app);
  ASSERT_NE(nullptr, first);
  const std::string email = freshEmail("whole");
  auto user = signedUpUser(first, email);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->email(), email);
  EXPECT_TRUE(user->hasEmailPasswordCredential());
  EXPECT_FALSE(user->isAnonymous());
  ASSERT_EQ(user->providerData().size(), 1u);
  os::ErrorPtr error;
  ASSERT_TRUE(onWorkQueue([&] { return first->updateCurrentUser(user, false, true, &error); }))
      << (error ? error->localizedDescription() : "");
  settle();

  // plistlib reads the keychain's archive: every key of the user and of its
  // nested token service, and no authorization code.
  auto archive = savedArchive("alpha");
  ASSERT_TRUE(archive);
  auto judged = morvi_test::runPython(R"(
import plistlib, sys
a = plistlib.loads(sys.stdin.buffer.read())
objs = a['$objects']
d = lambda v: objs[v['CF$UID']]
cls = lambda o: d(o['$class'])['$classname']
user = d(a['$top']['alpha_rudivoze_user'])
ts = d(user['tokenService'])
print(cls(user), sorted(k for k in user if k != '$class'))
print(cls(ts), sorted(k for k in ts if k != '$class'))
print(d(user['email']), user['hasEmailPassword'], user['anonymous'], d(ts['APIKey']))
providers = d(user['providerData'])
print(cls(providers), [d(k) for k in providers['NS.keys']], cls(d(providers['NS.objects'][0])))
print(cls(d(user['metadata'])), any('authorization' in str(o).lower() for o in objs))
)",
                                      {}, std::string(archive->begin(), archive->end()));
  EXPECT_EQ(judged.output,
            "FIRUser ['APIKey', 'anonymous', 'displayName', 'email', 'emailVerified', "
            "'hasEmailPassword', 'metadata', 'phoneNumber', 'photoURL', 'providerData', "
            "'tokenService', 'userID']\n"
            "FIRSecureTokenService ['APIKey', 'accessToken', 'accessTokenExpirationDate', "
            "'refreshToken']\n" +
                email + " True False " + authtest::kAPIKey +
                "\n"
                "NSDictionary ['password'] FIRUserInfoImpl\n"
                "FIRUserMetadata False\n");

  // A new auth object for the app loads it with every field, announces it
  // once, and answers its token without a request.
  size_t requestsBefore = service_->requests().size();
  auto second = authFor(app);
  ASSERT_NE(nullptr, second);
  NotificationCounter counter(second->interopSender());
  settle();
  auto loaded = second->currentUser();
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded, user);
  EXPECT_EQ(loaded->uid(), user->uid());
  EXPECT_EQ(loaded->email(), user->email());
  EXPECT_EQ(loaded->isEmailVerified(), user->isEmailVerified());
  EXPECT_EQ(loaded->hasEmailPasswordCredential(), true);
  EXPECT_EQ(loaded->isAnonymous(), false);
  EXPECT_EQ(loaded->displayName(), user->displayName());
  EXPECT_EQ(loaded->rawAccessToken(), user->rawAccessToken());
  EXPECT_EQ(loaded->refreshToken(), user->refreshToken());
  EXPECT_EQ(loaded->accessTokenExpirationDate(), user->accessTokenExpirationDate());
  ASSERT_EQ(loaded->providerData().size(), 1u);
  ASSERT_NE(nullptr, loaded->providerData()[0]);
  EXPECT_EQ(loaded->providerData()[0]->providerID(), "password");
  EXPECT_EQ(loaded->providerData()[0]->email(), email);
  ASSERT_NE(nullptr, loaded->metadata());
  ASSERT_NE(nullptr, user->metadata());
  ASSERT_TRUE(loaded->metadata()->creationDate());
  EXPECT_EQ(loaded->metadata()->creationDate(), user->metadata()->creationDate());
  EXPECT_EQ(loaded->metadata()->lastSignInDate(), user->metadata()->lastSignInDate());
  EXPECT_EQ(loaded->auth(), second);
  ASSERT_NE(nullptr, loaded->tokenService());
  EXPECT_EQ(loaded->tokenService()->requestConfiguration(), second->requestConfiguration());
  EXPECT_EQ(counter.internal.load(), 1);
  EXPECT_EQ(counter.external.load(), 1);
  auto info = counter.lastInternal();
  EXPECT_EQ(info[kFIRAuthStateDidChangeInternalNotificationTokenKey], user->rawAccessToken());
  EXPECT_EQ(info[kFIRAuthStateDidChangeInternalNotificationUIDKey], user->uid());
  EXPECT_EQ(info[kFIRAuthStateDidChangeInternalNotificationAppKey],
            os::Value(app->notificationHandle()));

  std::atomic<bool> done{false};
  std::optional<std::string> answered;
  second->getTokenForcingRefresh(false, [&](const auto& token, const auto&) {
    answered = token;
    done = true;
  });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return done.load(); }, 30));
  EXPECT_EQ(answered, user->rawAccessToken());
  EXPECT_EQ(service_->requests().size(), requestsBefore);
  EXPECT_EQ(second->getUserID(), user->uid());
}

// Archives written by plistlib in XML and binary form.
TEST_F(FIRUserTest, DecodingTableOverPlistlibArchives) {
  auto judged = morvi_test::runPython(R"(
import plistlib
U = plistlib.UID
def xml_form(v):
    if isinstance(v, U): return {'CF$UID': v.data}
    if isinstance(v, dict): return {k: xml_form(e) for k, e in v.items()}
    if isinstance(v, list): return [xml_form(e) for e in v]
    return v
def user(drop=(), extra=None, providers=0, service_class='FIRSecureTokenService', ts_drop=()):
    objs = ['$null']
    def add(o):
        objs.append(o); return U(len(objs) - 1)
    def cls(n): return add({'$classname': n, '$classes': [n, 'NSObject']})
    ts = {'APIKey': add('k'), 'refreshToken': add('rt'), 'accessToken': add('at'),
          'accessTokenExpirationDate': add({'NS.time': 900000000.0, '$class': cls('NSDate')}),
          '$class': cls(service_class)}
    for k in ts_drop: del ts[k]
    keys, values = [], []
    for i in range(providers):
        keys.append(add('p%d' % i))
        values.append(add({'providerID': add('p%d' % i), 'userID': add('u%d' % i),
                           '$class': cls('FIRUserInfoImpl')}))
    pd = add({'NS.keys': keys, 'NS.objects': values, '$class': cls('NSDictionary')})
    u = {'userID': add('uid-1'), 'anonymous': True, 'hasEmailPassword': False,
         'providerData': pd, 'email': add('e@x.example'), 'phoneNumber': U(0),
         'emailVerified': True, 'photoURL': U(0), 'displayName': add('Ann'),
         'metadata': add({'creationDate': add({'NS.time': 1.0, '$class': cls('NSDate')}),
                          'lastSignInDate': U(0), '$class': cls('FIRUserMetadata')}),
         'APIKey': add('k'), 'tokenService': add(ts), '$class': cls('FIRUser')}
    for k in drop: del u[k]
    if extra: u.update(extra)
    root = add(u)
    return {'$archiver': 'NSKeyedArchiver', '$version': 100000,
            '$top': {'app_rudivoze_user': root}, '$objects': objs}
cases = [
  ('whole', user(), 'ok anonymous=1 providers=0'),
  ('no userID', user(drop=['userID']), 'none'),
  ('no tokenService', user(drop=['tokenService']), 'none'),
  ('no refreshToken', user(ts_drop=['refreshToken']), 'none'),
  ('hasEmailPassword without anonymous', user(drop=['anonymous'], extra={'hasEmailPassword': True}),
   'ok anonymous=0 providers=0'),
  ('neither, no providers', user(drop=['anonymous', 'hasEmailPassword']),
   'ok anonymous=1 providers=0'),
  ('neither, with providers', user(drop=['anonymous', 'hasEmailPassword'], providers=2),
   'ok anonymous=0 providers=2'),
  ('no metadata', user(drop=['metadata']), 'ok anonymous=1 providers=0 nometadata'),
  ('foreign class', user(service_class='SomethingElse'), 'none'),
]
for name, a, want in cases:
    for fmt, tag in ((plistlib.FMT_XML, 'xml'), (plistlib.FMT_BINARY, 'binary')):
        data = plistlib.dumps(a if fmt == plistlib.FMT_BINARY else xml_form(a), fmt=fmt)
        print(name + '/' + tag + '|' + want + '|' + data.hex())
        if name == 'whole':
            print('truncated/' + tag + '|none|' + data[:len(data) // 2].hex())
)");
  ASSERT_EQ(judged.exitCode(), 0) << judged.output;
  std::istringstream lines(judged.output);
  std::string line;
  int cases = 0;
  while (std::getline(lines, line)) {
    size_t a = line.find('|'), b = line.find('|', a + 1);
    std::string name = line.substr(0, a), want = line.substr(a + 1, b - a - 1);
    std::string hex = line.substr(b + 1);
    os::Data bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    ++cases;
    os::ErrorPtr error;
    auto node = os::KeyedUnarchiver::unarchivedObject(bytes, "app_rudivoze_user",
                                                      FIRUser::allowedArchiveClasses(), &error);
    FIRUserPtr user = node ? FIRUser::initWithCoder(*node) : nullptr;
    if (want == "none") {
      EXPECT_FALSE(user) << name;
      continue;
    }
    ASSERT_TRUE(user) << name << " " << (error ? error->localizedDescription() : "");
    std::string got = "ok anonymous=" + std::to_string(user->isAnonymous()) +
                      " providers=" + std::to_string(user->providerData().size());
    ASSERT_NE(nullptr, user->metadata()) << name;
    if (!user->metadata()->creationDate()) got += " nometadata";
    EXPECT_EQ(got, want) << name;
    EXPECT_EQ(user->uid(), "uid-1") << name;
    EXPECT_EQ(user->email(), "e@x.example") << name;
    EXPECT_FALSE(user->phoneNumber()) << name;
    EXPECT_EQ(user->refreshToken(), "rt") << name;
    ASSERT_NE(nullptr, user->requestConfiguration()) << name;
    EXPECT_EQ(user->requestConfiguration()->APIKey(), "k") << name;
    EXPECT_EQ(user->auth(), nullptr) << name;
    ASSERT_NE(nullptr, user->tokenService()) << name;
    EXPECT_EQ(user->tokenService()->requestConfiguration(), nullptr) << name;
  }
  EXPECT_EQ(cases, 20);
}

TEST_F(FIRUserTest, IDTokenParsingTable) {
  auto token = [](const std::string& payload) {
    return "eyJhbGciOiJSUzI1NiJ9." + payload + ".c2lnbmF0dXJl";
  };
  auto b64 = [](const std::string& json) { return os::Base64::encodeURL(json); };
  struct Case {
    const char* name;
    std::string token;
    bool ok;
    double exp = 0, authTime = 0, iat = 0;
    std::optional<std::string> provider{};
  } cases[] = {
      {"whole",
       token(b64(R"({"exp":1800000000.5,"auth_time":1700000000,"iat":1700000100,)"
                 R"("sign_in_provider":"password","user_id":"u"})")),
       true, 1800000000.5, 1700000000, 1700000100, "password"},
      {"no auth_time", token(b64(R"({"exp":5,"iat":6})")), true, 5, 0, 6, std::nullopt},
      {"non-numeric date", token(b64(R"({"exp":"soon"})")), true, 0, 0, 0, std::nullopt},
      // Lengths 2 and 3 modulo 4 get their padding; "-" and "_" decode.
      {"padding 2", token(b64(R"({"a":1})")), true},
      {"padding 3", token(b64(R"({"ab":1})")), true},
      {"url alphabet", token(b64(R"({"s":"???>>>"})")), true},
      {"two parts", "a.b", false},
      {"four parts", token(b64("{}")) + ".x", false},
      {"not base64", token("!!!!"), false},
      {"not json", token(b64("not json")), false},
      {"a fragment, not an object", token(b64("42")), false},
      {"an array", token(b64("[1,2]")), false},
  };
  for (const auto& c : cases) {
    os::ErrorPtr error;
    auto result = FIRUser::parseIDToken(c.token, &error);
    if (!c.ok) {
      EXPECT_FALSE(result) << c.name;
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error->code, 18000) << c.name;
      EXPECT_EQ(error->userInfo.at(FIRAuthErrorUserInfoDataKey), c.token) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(error, nullptr) << c.name;
    EXPECT_EQ(result->token(), c.token) << c.name;
    if (std::string(c.name) == "url alphabet") {
      EXPECT_NE(b64(R"({"s":"???>>>"})").find_first_of("-_"), std::string::npos);
      EXPECT_EQ(result->claims().at("s"), "\?\?\?>>>");
      continue;
    }
    if (std::string(c.name).rfind("padding", 0) == 0) continue;
    ASSERT_TRUE(result->expirationDate()) << c.name;
    ASSERT_TRUE(result->authDate()) << c.name;
    ASSERT_TRUE(result->issuedAtDate()) << c.name;
    EXPECT_DOUBLE_EQ(result->expirationDate()->secondsSince1970, c.exp) << c.name;
    EXPECT_DOUBLE_EQ(result->authDate()->secondsSince1970, c.authTime) << c.name;
    EXPECT_DOUBLE_EQ(result->issuedAtDate()->secondsSince1970, c.iat) << c.name;
    EXPECT_EQ(result->signInProvider(), c.provider) << c.name;
  }
}

// The service disables the account: the next refresh answers 17005 and the
// user is signed out, its keychain entry removed, both notifications posted.
// A network error (17020) signs nobody out.
TEST_F(FIRUserTest, ADisabledAccountSignsOutAndANetworkErrorDoesNot) {
  auto app = makeApp("beta");
  auto auth = authFor(app);
  ASSERT_NE(nullptr, auth);
  const std::string email = freshEmail("disabled");
  auto user = signedUpUser(auth, email);
  ASSERT_TRUE(user);
  ASSERT_TRUE(onWorkQueue([&] { return auth->updateCurrentUser(user, false, true, nullptr); }));
  settle();
  ASSERT_TRUE(savedArchive("beta"));

  service_->injectFault("token", IdentityFault::dropConnection());
  auto network = token(user, true);
  ASSERT_TRUE(network.second);
  EXPECT_EQ(network.second->code, 17020);
  EXPECT_EQ(auth->currentUser(), user);
  EXPECT_TRUE(savedArchive("beta"));
  EXPECT_EQ(countCode("I-AUT000016"), 0u);

  NotificationCounter counter(auth->interopSender());
  service_->setUserDisabled(email, true);
  auto disabled = token(user, true);
  ASSERT_TRUE(disabled.second);
  EXPECT_EQ(disabled.second->code, 17005);
  settle();
  EXPECT_EQ(auth->currentUser(), nullptr);
  EXPECT_FALSE(savedArchive("beta"));
  EXPECT_EQ(counter.internal.load(), 1);
  EXPECT_EQ(counter.external.load(), 1);
  EXPECT_EQ(counter.lastInternal().count(kFIRAuthStateDidChangeInternalNotificationTokenKey), 0u);
  EXPECT_EQ(countCode("I-AUT000016"), 1u);
}

// An account-info answer without exactly one user is refused: the record and
// the keychain stay as they were.
TEST_F(FIRUserTest, AnAccountAnswerWithoutOneUserChangesNothing) {
  auto app = makeApp("gamma");
  auto auth = authFor(app);
  ASSERT_NE(nullptr, auth);
  auto user = signedUpUser(auth, freshEmail("one"));
  ASSERT_TRUE(user);
  ASSERT_TRUE(onWorkQueue([&] { return auth->updateCurrentUser(user, false, true, nullptr); }));
  auto before = savedArchive("gamma");
  auto emailBefore = user->email();
  for (const char* body :
       {R"({"users": []})", R"({"users": [{"localId": "a"}, {"localId": "b"}]})"}) {
    service_->injectFault("getAccountInfo", IdentityFault::reply(200, body));
    std::atomic<bool> done{false};
    os::ErrorPtr error;
    user->reloadWithCompletion([&](os::ErrorPtr e) {
      error = e;
      done = true;
    });
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return done.load(); }, 30));
    EXPECT_TRUE(error) << body;
    EXPECT_EQ(user->email(), emailBefore);
    EXPECT_EQ(savedArchive("gamma"), before);
    EXPECT_EQ(auth->currentUser(), user);
  }
}

}  // namespace

namespace {

// A user named "Ann" with an access token "access", not signed in anywhere.
FIRUserPtr archivableUser() {
  auto service =
      std::make_shared<FIRSecureTokenService>(nullptr, "access", os::Date{1.8e9}, "refresh");
  auto user = std::make_shared<FIRUser>(service);
  user->setDisplayName("Ann");
  return user;
}

// The result decoded from its archive (a keyed archive under "root").
std::shared_ptr<FIRAuthDataResult> archivedAndDecoded(const FIRAuthDataResult& result,
                                                      os::Data* archiveOut = nullptr) {
  os::ErrorPtr error;
  os::Data archive =
      os::KeyedArchiver::archivedDataWithRootObject("root", result.encodeWithCoder(), &error);
  EXPECT_FALSE(error);
  auto node = os::KeyedUnarchiver::unarchivedObject(
      archive, "root", FIRAuthDataResult::allowedArchiveClasses(), &error);
  EXPECT_TRUE(node) << (error ? error->localizedDescription() : "");
  if (archiveOut) *archiveOut = archive;
  return node ? FIRAuthDataResult::initWithCoder(*node) : nullptr;
}

// A sign-in result archived with its user and additional info comes back
// with equal values.
TEST(FIRAuthDataResultArchiveTest, RoundTripsWithItsUser) {
  auto info = std::make_shared<FIRAdditionalUserInfo>(
      "idp.example", os::Dictionary{{"given_name", "Ann"}, {"age", 7}}, "ann", true);
  FIRAuthDataResult result(archivableUser(), info);
  auto back = archivedAndDecoded(result);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->user());
  EXPECT_EQ(back->user()->displayName(), "Ann");
  EXPECT_EQ(back->user()->rawAccessToken(), "access");
  ASSERT_TRUE(back->additionalUserInfo());
  EXPECT_EQ(back->additionalUserInfo()->providerID(), "idp.example");
  EXPECT_EQ(back->additionalUserInfo()->username(), "ann");
  EXPECT_TRUE(back->additionalUserInfo()->isNewUser());
  EXPECT_EQ(back->additionalUserInfo()->profile(),
            (os::Dictionary{{"given_name", "Ann"}, {"age", 7}}));
  EXPECT_EQ(back->credential(), nullptr);
}

// A result's OAuth credential is kept in its archive: plistlib finds it as
// an object of its own class under "credential", and it decodes with its
// tokens. What decoding makes of other things under that key is a table:
// python rewrites the archive (in binary form) and the unarchiver judges it.
TEST(FIRAuthDataResultArchiveTest, KeepsItsOAuthCredential) {
  auto info =
      std::make_shared<FIRAdditionalUserInfo>("oidc.example", os::Dictionary{}, "ann", false);
  auto credential = std::make_shared<FIROAuthCredential>(
      "oidc.example", "provider-id-token", "provider-access", std::nullopt, "pending-1");
  FIRAuthDataResult result(archivableUser(), info, credential);
  os::Data archive;
  auto back = archivedAndDecoded(result, &archive);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->credential());
  EXPECT_EQ(back->credential()->provider(), "oidc.example");
  EXPECT_EQ(back->credential()->IDToken(), "provider-id-token");
  EXPECT_EQ(back->credential()->accessToken(), "provider-access");
  EXPECT_EQ(back->credential()->secret(), std::nullopt);
  EXPECT_EQ(back->credential()->pendingToken(), "pending-1");
  ASSERT_TRUE(back->user());
  EXPECT_EQ(back->user()->displayName(), "Ann");

  const std::string kRead = R"(
import plistlib, sys
a = plistlib.loads(sys.stdin.buffer.read())
o = a['$objects']
d = lambda v: o[v['CF$UID']]
cls = lambda x: d(x['$class'])['$classname']
root = d(a['$top']['root'])
c = d(root['credential'])
print(cls(root), cls(c), d(c['providerID']), d(c['IDToken']), d(c['accessToken']),
      d(c['pendingToken']), d(c['secret']), cls(d(root['user'])))
)";
  auto judged = morvi_test::runPython(kRead, {}, std::string(archive.begin(), archive.end()));
  ASSERT_EQ(0, judged.exitCode()) << judged.output;
  EXPECT_EQ(judged.output,
            "FIRAuthDataResult FIROAuthCredential oidc.example provider-id-token provider-access "
            "pending-1 $null FIRUser\n");

  // Python's rewrites of the credential member: a text in its place, a
  // null, a credential of a class the result does not name.
  const std::string kRewrite = R"(
import plistlib, sys
a = plistlib.loads(sys.stdin.buffer.read())
o = a['$objects']
root = o[a['$top']['root']['CF$UID']]
how = sys.argv[1]
if how == 'text':
    o.append('not a credential')
    root['credential'] = {'CF$UID': len(o) - 1}
elif how == 'null':
    root['credential'] = {'CF$UID': 0}
elif how == 'other-class':
    o.append({'$classname': 'FIRPhoneAuthCredential',
              '$classes': ['FIRPhoneAuthCredential', 'FIRAuthCredential', 'NSObject']})
    o[root['credential']['CF$UID']]['$class'] = {'CF$UID': len(o) - 1}
def uids(v):
    if isinstance(v, dict):
        if list(v) == ['CF$UID']:
            return plistlib.UID(v['CF$UID'])
        return {k: uids(x) for k, x in v.items()}
    if isinstance(v, list):
        return [uids(x) for x in v]
    return v
sys.stdout.buffer.write(plistlib.dumps(uids(a), fmt=plistlib.FMT_BINARY))
)";
  struct Case {
    const char* how;
    bool decodes;
  };
  for (const Case& c : {Case{"text", true}, Case{"null", true}, Case{"other-class", false}}) {
    SCOPED_TRACE(c.how);
    auto rewritten = morvi_test::runTool({"/usr/bin/python3", "-c", kRewrite, c.how},
                                         std::string(archive.begin(), archive.end()), false);
    ASSERT_EQ(0, rewritten.exitCode());
    os::ErrorPtr rewriteError;
    auto rewrittenNode = os::KeyedUnarchiver::unarchivedObject(
        os::Data(rewritten.output.begin(), rewritten.output.end()), "root",
        FIRAuthDataResult::allowedArchiveClasses(), &rewriteError);
    if (!c.decodes) {
      EXPECT_FALSE(rewrittenNode) << "a class the result does not name is refused";
      ASSERT_TRUE(rewriteError);
      EXPECT_EQ(rewriteError->code, os::kCoderReadCorruptError);
      continue;
    }
    ASSERT_TRUE(rewrittenNode) << (rewriteError ? rewriteError->localizedDescription() : "");
    auto decoded = FIRAuthDataResult::initWithCoder(*rewrittenNode);
    ASSERT_NE(nullptr, decoded);
    EXPECT_EQ(decoded->credential(), nullptr);
    ASSERT_TRUE(decoded->user());
    EXPECT_EQ(decoded->user()->displayName(), "Ann");
  }
}

}  // namespace
