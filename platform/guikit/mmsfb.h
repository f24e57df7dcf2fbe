// The kit's framebuffer object: the screen device the window manager draws
// to, reached by the programs for the panel refresh (getFBDev()->
// refreshDisplay()).
#pragma once

#include <memory>

#include "mmsfbdev.h"

class MMSFB {
public:
    explicit MMSFB(std::unique_ptr<MMSFBDev> dev) : dev_(std::move(dev)) {}
    MMSFBDev *getFBDev() const { return dev_.get(); }
    int getWidth() const { return dev_->getWidth(); }
    int getHeight() const { return dev_->getHeight(); }

private:
    std::unique_ptr<MMSFBDev> dev_;
};

extern MMSFB *mmsfb;
