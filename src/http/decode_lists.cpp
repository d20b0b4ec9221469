// The members of a body that hold a large list in little memory (ObjectTexts, IndexSet), and the
// reading of the objects an ObjectTexts kept.
#include <limits>

#include "http/decode.hpp"

namespace http {
namespace detail {

// The elements of an ObjectTexts: an object as its text, anything else decoded when it is the first.
class ObjectTextsReceiver final : public JsonContainer, private JsonTarget {
public:
    explicit ObjectTextsReceiver(ObjectTexts& out) : out_(out) {}
    JsonTarget* element(std::string&) override {
        ++out_.count_;
        return this;
    }

private:
    std::string expected() const override { return "a map"; }
    bool takes_object_text() const override { return true; }
    void object_text(std::string_view text, std::size_t values) override {
        if (out_.objects_.size() < out_.keep_) out_.objects_.push_back({text, values});
    }
    bool scalar(JsonScalar& v, std::string&) override {
        if (!out_.first_other_) out_.first_other_.emplace(out_.count_ - 1, json_from_scalar(v));
        return true;
    }
    std::unique_ptr<JsonContainer> begin_array(std::string&) override {
        if (!out_.first_other_) out_.first_other_.emplace(out_.count_ - 1, nlohmann::json::array());
        return std::make_unique<JsonContainer>();  // its elements are passed over
    }

    ObjectTexts& out_;
};

// The elements of an IndexSet: each read as a std::uint64_t member is, counted, and marked below `below`.
class IndexMarker final : public JsonContainer, private JsonTarget {
public:
    IndexMarker(std::uint64_t below, std::uint64_t& count, std::vector<bool>& marks)
        : below_(below), count_(count), marks_(marks) {}
    JsonTarget* element(std::string&) override {
        ++count_;
        return this;
    }

private:
    std::string expected() const override { return int_name<std::uint64_t>(); }
    bool scalar(JsonScalar& v, std::string& err) override {
        std::uint64_t i = 0;
        if (!json_unsigned(v, std::numeric_limits<std::uint64_t>::max(), expected(), i, err)) return false;
        if (i < below_) {
            if (marks_.size() <= i) marks_.resize(static_cast<std::size_t>(i) + 1);
            marks_[static_cast<std::size_t>(i)] = true;
        }
        return true;
    }

    std::uint64_t below_;
    std::uint64_t& count_;
    std::vector<bool>& marks_;
};

std::unique_ptr<JsonContainer> index_marker(std::uint64_t below, std::uint64_t& count, std::vector<bool>& marks) {
    return std::make_unique<IndexMarker>(below, count, marks);
}

}  // namespace detail

namespace {

// The root of decode_object_text: an object, of the members keep accepts.
class ObjectRoot final : public detail::JsonTarget {
public:
    ObjectRoot(nlohmann::json& out, const std::function<bool(std::string_view)>& keep) : out_(out), keep_(keep) {}
    std::string expected() const override { return "a map"; }
    bool scalar(detail::JsonScalar& v, std::string& err) override {
        err = detail::invalid_type(v, expected());
        return false;
    }
    std::unique_ptr<detail::JsonContainer> begin_object(std::string&) override {
        out_ = nlohmann::json::object();
        return std::make_unique<detail::DomContainer>(&out_, false, keep_ ? &keep_ : nullptr);
    }

private:
    nlohmann::json& out_;
    const std::function<bool(std::string_view)>& keep_;
};

}  // namespace

std::unique_ptr<detail::JsonContainer> ObjectTexts::json_elements() {
    count_ = 0;
    objects_.clear();
    first_other_.reset();
    return std::make_unique<detail::ObjectTextsReceiver>(*this);
}

nlohmann::json decode_object_text(std::string_view text, const std::function<bool(std::string_view)>& keep) {
    nlohmann::json out;
    ObjectRoot root(out, keep);
    detail::decode_json_text(text, root);
    return out;
}

}  // namespace http
