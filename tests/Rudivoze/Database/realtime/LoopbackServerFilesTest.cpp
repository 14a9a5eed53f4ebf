// The loopback database server also answers plain web requests for the
// files of one folder (the run command serves the announcement's picture and
// link that way). python's urllib, trusting the test authority, is the
// client: a file comes back whole with its type; anything that is not a
// plain name of that folder, or not a GET, is 404.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/Rudivoze/Database/LoopbackDatabase.h"

namespace {

TEST(LoopbackServerFilesTest, ServesOnlyPlainNamesOfItsFolder) {
  morvi_test::LoopbackDatabase db;
  const std::string files = db.directory + "/served files";
  std::filesystem::create_directories(files + "/sub");
  std::ofstream(files + "/picture.png", std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(3000, '\x01');
  std::ofstream(files + "/sub/picture.png") << "deeper";
  std::ofstream(files + "/.hidden") << "hidden";
  std::ofstream(db.directory + "/secret.txt") << "outside";

  services::DatabaseServer::Options options;
  options.filesDirectory = files;
  db.start(options);

  const char* script = R"(
import ssl, sys, urllib.request, urllib.error
context = ssl.create_default_context(cafile=sys.argv[1])
base = sys.argv[2]
for target in sys.argv[3:]:
    method = "GET"
    if target.startswith("POST "):
        method, target = "POST", target[5:]
    request = urllib.request.Request(base + target, method=method,
                                     data=b"x" if method == "POST" else None)
    try:
        with urllib.request.urlopen(request, context=context, timeout=20) as answer:
            body = answer.read()
            print(target, answer.status, answer.headers.get("Content-Type"), len(body),
                  body[:4] == b"\x89PNG")
    except urllib.error.HTTPError as e:
        print(target, e.code)
    sys.stdout.flush()
)";
  const std::string base = "https://127.0.0.1:" + std::to_string(db.server->port());
  const auto result = morvi_test::runPython(
      script, {db.ca->certificateFile(), base, "/picture.png", "/picture.png?v=2", "/missing.png",
               "/.hidden", "/sub/picture.png", "/../secret.txt", "/%2e%2e/secret.txt", "/",
               "POST /picture.png"});
  ASSERT_EQ(result.exitCode(), 0) << result.output;
  EXPECT_EQ(result.output,
            "/picture.png 200 image/png 3008 True\n"
            "/picture.png?v=2 200 image/png 3008 True\n"
            "/missing.png 404\n"
            "/.hidden 404\n"
            "/sub/picture.png 404\n"
            "/../secret.txt 404\n"
            "/%2e%2e/secret.txt 404\n"
            "/ 404\n"
            "/picture.png 404\n");  // the POST
}

}  // namespace
