// The documents a run uploaded, as the recording Knowledge API received
// them: the six fields in their wire order, the content decoded, so tests
// compare whole documents.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "fakes/fake_knowledge_api.h"

namespace kbpush::e2e {

struct Document {
  std::string subunitId, sourceUri, title, mediaType, lastUpdateTime, content;
  friend bool operator==(const Document&, const Document&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Document& d) {
    return out << d.sourceUri << " " << d.lastUpdateTime << " (" << d.content.size() << " bytes)";
  }
};

// In the order they arrived. A document whose keys are not the six in wire
// order fails the test.
inline std::vector<Document> uploadedDocuments(const fakes::FakeKnowledgeAPI& api) {
  std::vector<Document> documents;
  for (const auto& request : api.requests("POST /api/v2/documents")) {
    const auto json = nlohmann::ordered_json::parse(request.body);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) {
      keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"subunitId", "sourceUri", "title", "mediaType",
                                              "lastUpdateTime", "content"}));
    documents.push_back({json["subunitId"], json["sourceUri"], json["title"], json["mediaType"],
                         json["lastUpdateTime"],
                         base::base64Decode(json["content"].get<std::string>()).value_or("<bad>")});
  }
  return documents;
}

}  // namespace kbpush::e2e
