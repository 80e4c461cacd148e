/*
 * Both convenience forms go through addChild, which appends at the end, keeping encoding order,
 * and returns the same node, now shared with the parent.
 */
#include "tillora/codec/cc_tlv.h"

namespace vendamo {

std::shared_ptr<CCTlv> CCTlv::addChildWithTagId(std::int32_t tagId) {
    return addChild(std::make_shared<CCTlv>(tagId));
}

std::shared_ptr<CCTlv> CCTlv::addChildWithTagIdAndValue(std::int32_t tagId, vplatform::Bytes value) {
    return addChild(std::make_shared<CCTlv>(tagId, std::move(value)));
}

std::shared_ptr<CCTlv> CCTlv::addChild(std::shared_ptr<CCTlv> child) {
    children_.push_back(child);
    return child;
}

}  // namespace vendamo
