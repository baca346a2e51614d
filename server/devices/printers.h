// The print job every printer back-end receives: decoded page images in print order. The job
// owns its images; back-ends only read them and keep nothing once PrintJob returns.
#pragma once

#include <vector>

#include "server/pkg/util/image.h"
#include "server/pkg/util/result.h"

namespace qv::devices {

class Printer;

// A page image from an archive starts at the origin (0,0); back-ends rely on it.
struct Page {
  util::Image Image;
};

struct PrintJob {
  std::vector<Page> Pages;  // in print order; may be empty

  // The image of every page, in page order; valid while the job lives.
  std::vector<const util::Image*> Images() const;
};

// One page per image, same order and count.
PrintJob ImagesToPrintJob(std::vector<util::Image> images);

// Builds the job and hands it to the printer; its result comes back unchanged. Pages are never
// split, reordered or merged here: that is each back-end's decision.
util::Status PrintImages(const Printer& printer, std::vector<util::Image> images);

}  // namespace qv::devices
