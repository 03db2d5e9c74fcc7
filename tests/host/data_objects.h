#pragma once
// Session data objects for the wrapper's search tests: made through the module's own
// function list, so that only the search and the reads go through the wrapper.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkcs11/Pkcs11.h"

namespace vqtest {

// Creates `count` session data objects labelled "item0", "item1", ...
inline void createDataObjects(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, int count) {
  for (int i = 0; i < count; ++i) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    std::string label = "item" + std::to_string(i);
    CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &no, sizeof no},
                            {CKA_LABEL, label.data(), label.size()}};
    CK_OBJECT_HANDLE handle;
    ASSERT_EQ(CKR_OK, functions->C_CreateObject(session, attrs, 3, &handle));
  }
}

// The distinct labels of objects, read through the wrapper.
inline std::set<std::string> labelsOf(const std::vector<velkor::pkcs11::Object>& objects) {
  using velkor::pkcs11::Attr;
  using velkor::pkcs11::AttributeType;
  std::set<std::string> labels;
  for (const auto& object : objects)
    labels.insert(dynamic_cast<Attr<AttributeType::Label>*>(
                      object.getAttributeValue({AttributeType::Label}).attribute(AttributeType::Label))
                      ->value());
  return labels;
}

}  // namespace vqtest
