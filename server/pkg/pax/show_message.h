// The customer-display message, read from the API's JSON body and carried by the terminal
// protocol field by field.
#pragma once

#include <string>

namespace qv::pax {

struct ShowMessageRequest {
  std::string Line1;             // "line1"
  std::string Line2;             // "line2"
  std::string Title;             // "title"
  bool TopDown = false;          // "topDown"
  std::string TaxLine;           // "taxLine"
  std::string TotalLine;         // "totalLine"
  std::string ImageName;         // "imageName"
  std::string ImageDescription;  // "imageDescription"
  std::string LineItemAction;    // "lineItemAction"
  std::string ItemIndex;         // "itemIndex"
};

}  // namespace qv::pax
