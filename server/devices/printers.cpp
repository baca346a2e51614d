/*
 * Wraps decoded images as a print job, one page per image in the same order, and passes it to the
 * printer, returning the printer's status.
 */
#include "server/devices/printers.h"

#include <utility>

#include "server/devices/capabilities.h"

namespace qv::devices {

// The pointers point into Pages, so they dangle once the job is destroyed or Pages reallocates.
std::vector<const util::Image*> PrintJob::Images() const {
  std::vector<const util::Image*> images;
  images.reserve(Pages.size());
  for (const Page& page : Pages) images.push_back(&page.Image);
  return images;
}

PrintJob ImagesToPrintJob(std::vector<util::Image> images) {
  PrintJob job;
  job.Pages.reserve(images.size());
  for (util::Image& image : images) job.Pages.push_back(Page{std::move(image)});
  return job;
}

util::Status PrintImages(const Printer& printer, std::vector<util::Image> images) {
  return printer.PrintJob(ImagesToPrintJob(std::move(images)));
}

}  // namespace qv::devices
