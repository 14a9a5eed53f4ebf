/*
 * Runs the graph service on plain HTTP, sets up its app, device selections and faults, then lets a
 * Python script make nine requests in a fixed order. The printed answers are checked first, then
 * the service's own records of the same requests. Since each fault is spent on the first request
 * to its endpoint, reordering the script's calls changes which answers are expected.
 */
#include <gtest/gtest.h>

#include "services/graph/GraphService.h"
#include "tests/support/ExternalTool.h"

namespace services {
namespace {

// Python's urllib is the client: device checks answer as scripted per
// device id, uploads are recorded and judged, faults come once each, other
// methods are refused.
TEST(GraphServiceTest, AnswersDeviceChecksAndRecordsUploads) {
  GraphService graph;  // plain HTTP: python needs no authority
  ASSERT_TRUE(graph.start());
  graph.addApp("77");
  // "dev-off" is left unset on purpose of the third check: a device with no selection is answered
  // with is_selected false.
  graph.setSelection("dev-on", GraphService::Selection::Selected);
  graph.setSelection("dev-empty", GraphService::Selection::EmptyData);
  graph.injectFault(GraphService::Endpoint::DeviceSelection, {.status = 503});
  graph.injectFault(GraphService::Endpoint::ButtonIndexing, {.malformedJSON = true});

  auto r = morvi_test::runPython(R"PY(
import sys, urllib.request, urllib.error, urllib.parse
base = sys.argv[1]
def call(path, form=None, method=None):
    data = urllib.parse.urlencode(form).encode() if form is not None else None
    req = urllib.request.Request(base + path, data=data, method=method)
    try:
        with urllib.request.urlopen(req) as f:
            return '%d %s' % (f.status, f.read().decode())
    except urllib.error.HTTPError as e:
        return '%d' % e.code
check = lambda d: call('/77/button_auto_detection_device_selection?' +
                       urllib.parse.urlencode({'device_id': d, 'extinfo': '["i2"]'}))
print(check('dev-on'))
print(check('dev-on'))
print(check('dev-off'))
print(check('dev-empty'))
up = lambda l: call('/77/button_indexing', {'indexed_button_list': l, 'app_version': '1.2',
                                            'extinfo': '["i2"]'})
print(up('[{"path":[],"is_from_click":"0"}]'))
print(up('[{"path":[],"is_from_click":"1"}]'))
print(up('[1, 2]'))
print(up('not json'))
print(call('/77/button_indexing', method='GET'))
)PY",
                                 {graph.baseURL()});
  ASSERT_EQ(r.exitCode(), 0) << r.output;
  // The first dev-on check meets the 503 and the second gets the real answer. Likewise the first
  // upload gets status 200 with JSON that breaks off after "[", and the second gets the proper
  // success body.
  EXPECT_EQ(r.output,
            "503\n"
            "200 {\"data\":[{\"is_selected\":true}]}\n"
            "200 {\"data\":[{\"is_selected\":false}]}\n"
            "200 {\"data\":[]}\n"
            "200 {\"data\": [\n"
            "200 {\"success\":true}\n"
            "400\n"
            "400\n"
            "405\n");

  auto checks = graph.deviceChecks();
  // Four checks were sent, and the one answered 503 is recorded too, as the first entry.
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].appId, "77");
  EXPECT_EQ(checks[0].deviceId, "dev-on");
  EXPECT_EQ(checks[0].extInfo, "[\"i2\"]");
  auto uploads = graph.uploads();
  // Refused uploads are kept with accepted false, while the GET answered 405 adds no entry.
  ASSERT_EQ(uploads.size(), 4u);
  EXPECT_EQ(uploads[0].indexedButtonList, "[{\"path\":[],\"is_from_click\":\"0\"}]");
  EXPECT_EQ(uploads[0].appVersion, "1.2");
  // The malformed answer changed only what the client read; the upload itself was judged valid.
  EXPECT_TRUE(uploads[0].accepted);
  EXPECT_TRUE(uploads[1].accepted);
  EXPECT_FALSE(uploads[2].accepted);
  EXPECT_FALSE(uploads[3].accepted);
  // Clearing empties the request log as well as the uploads.
  graph.clearRecords();
  EXPECT_TRUE(graph.uploads().empty());
  EXPECT_TRUE(graph.requests().empty());
}

}  // namespace
}  // namespace services
