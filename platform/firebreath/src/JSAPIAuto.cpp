/*
 * Keeps a script object's members, which are methods, properties backed by getter and setter
 * functors, and stored attributes, in one list kept in first-registration order, and dispatches
 * the browser's calls to them. Registering a name that already exists replaces that member in
 * place, so it keeps its position in describeMembers. Invoke, GetProperty and SetProperty each
 * look the name up under a recursive mutex. A missing name, or a member of the wrong kind, throws
 * invalid_member.
 */
#include "FB/JSAPIAuto.h"

namespace FB {

// Builds the error map that replies carry. The message is what() for a std::exception and stays
// "Unknown exception" for anything else. An empty text selects the default error string.
VariantMap ep_to_vm(std::exception_ptr ep, const std::string& text) {
  std::string message = "Unknown exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  return {{"error", text.empty() ? std::string("Command threw an exception") : text}, {"message", message}};
}

JSAPIAuto::JSAPIAuto(const std::string& description) : m_description(description) {}

// Linear scan returning the first match. Every caller in this file holds m_mutex while it uses the
// pointer.
JSAPIAuto::Member* JSAPIAuto::find(const std::string& name) {
  for (auto& [n, m] : m_members)
    if (n == name) return &m;
  return nullptr;
}

// Replacing in place rather than appending keeps each name at most once in the list, so find never
// sees a stale duplicate.
void JSAPIAuto::add(const std::string& name, Member m) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  if (Member* old = find(name))
    *old = std::move(m);
  else
    m_members.emplace_back(name, std::move(m));
}

void JSAPIAuto::registerMethod(const std::string& name, CallMethodFunctor f) {
  Member m{Member::Kind::Method, std::move(f), {}, {}, false};
  add(name, std::move(m));
}

void JSAPIAuto::registerProperty(const std::string& name, PropertyFunctors p) {
  Member m{Member::Kind::Property, {}, std::move(p), {}, false};
  add(name, std::move(m));
}

void JSAPIAuto::registerAttribute(const std::string& name, const variant& value, bool readOnly) {
  Member m{Member::Kind::Attribute, {}, {}, value, readOnly};
  add(name, std::move(m));
}

Promise<variant> JSAPIAuto::Invoke(const std::string& name, const VariantList& args) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  Member* m = find(name);
  if (!m || m->kind != Member::Kind::Method) throw invalid_member(name);
  CallMethodFunctor f = m->method;  // the table may not change under a running member
  return f(args);
}

Promise<variant> JSAPIAuto::GetProperty(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  Member* m = find(name);
  if (!m || m->kind == Member::Kind::Method) throw invalid_member(name);
  // Attributes answer at once with a promise built from the stored value. No functor is involved.
  if (m->kind == Member::Kind::Attribute) return Promise<variant>(m->value);
  auto get = m->property.get;
  return get();
}

void JSAPIAuto::SetProperty(const std::string& name, const variant& value) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  Member* m = find(name);
  if (!m || m->kind == Member::Kind::Method) throw invalid_member(name);
  if (m->kind == Member::Kind::Attribute) {
    // A write to a read-only attribute fails with the same error as an unknown name.
    if (m->readOnly) throw invalid_member(name);
    m->value = value;
    return;
  }
  auto set = m->property.set;
  set(value);
}

// Each entry has a name and a kind. Only attributes add their current value, its type name and
// readOnly, so a caller sees them without a GetProperty.
VariantList JSAPIAuto::describeMembers() const {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  VariantList out;
  for (const auto& [name, m] : m_members) {
    VariantMap d{{"name", name}};
    switch (m.kind) {
      case Member::Kind::Method:
        d["kind"] = "method";
        break;
      case Member::Kind::Property:
        d["kind"] = "property";
        break;
      case Member::Kind::Attribute:
        d["kind"] = "attribute";
        d["value"] = m.value;
        d["type"] = m.value.get_type_name();
        d["readOnly"] = m.readOnly;
        break;
    }
    out.push_back(d);
  }
  return out;
}

}  // namespace FB
