// The kit stand-in in process: value conversions, promises, and the method bindings on
// a test object whose members record what they receive.
#include <gtest/gtest.h>

#include <deque>

#include "FB/BrowserHost.h"

namespace {

using FB::variant;
using FB::VariantList;
using FB::VariantMap;

// A page object whose contents the test hands out when it chooses to.
class PageObject : public FB::JSObject {
 public:
  // The contents are kept as one variant; its exact type decides which of the two reads below
  // succeeds.
  explicit PageObject(variant contents) : m_contents(std::move(contents)) {}
  // Resolves only when the contents are a VariantMap, otherwise rejects with "not an object";
  // either way nothing settles until answerAll runs the queued read.
  FB::Promise<VariantMap> getObjectValues() override { return read<VariantMap>("not an object"); }
  FB::Promise<VariantList> getArrayValues() override { return read<VariantList>("not an array"); }
  // Property reads settle at once with an empty variant and are never queued.
  FB::Promise<variant> GetPropertyAsync(const std::string&) override {
    return FB::Promise<variant>(variant());
  }
  void InvokeAsync(const std::string&, const VariantList&) override {}

  // The browser answers every pending read.
  static void answerAll() {
    // Pops before running each entry, so a read queued while an earlier one is answered is also
    // answered before this returns.
    while (!s_pending.empty()) {
      auto f = s_pending.front();
      s_pending.pop_front();
      f();
    }
  }
  // One queue shared by every PageObject and every test in the process; entries nobody answers
  // wait for the next answerAll call.
  static std::deque<std::function<void()>> s_pending;

 private:
  template <class T>
  FB::Promise<T> read(const char* refusal) {
    FB::Deferred<T> d;
    // A copy taken when the read is requested, so the queued lambda reads that copy and does not
    // touch this object when it finally runs.
    auto c = m_contents;
    s_pending.push_back([d, c, refusal] {
      // An exact type test: a VariantMap answers only getObjectValues and a VariantList only
      // getArrayValues; a map read as an array rejects with "not an array", as the list case in
      // ScriptObjectsAreReadAsynchronously expects.
      if (c.is_of_type<T>())
        d.resolve(c.cast<T>());
      else
        d.reject({{"error", "Command threw an exception"}, {"message", refusal}});
    });
    return d.promise();
  }
  variant m_contents;
};
std::deque<std::function<void()>> PageObject::s_pending;

// Members of every parameter kind; each records its arguments.
class Recorder : public FB::JSAPIAuto {
 public:
  // Registration order matters: AttributesAndMembers expects describeMembers to list "number"
  // first and FIXED, the eleventh entry, at index 10.
  Recorder() {
    registerMethod("number", FB::make_method(this, &Recorder::number));
    registerMethod("text", FB::make_method(this, &Recorder::text));
    registerMethod("flag", FB::make_method(this, &Recorder::flag));
    registerMethod("optText", FB::make_method(this, &Recorder::optText));
    registerMethod("options", FB::make_method(this, &Recorder::options));
    registerMethod("list", FB::make_method(this, &Recorder::list));
    registerMethod("anyLast", FB::make_method(this, &Recorder::anyLast));
    registerMethod("optAny", FB::make_method(this, &Recorder::optAny));
    registerMethod("callback", FB::make_method(this, &Recorder::callback));
    registerMethod("none", FB::make_method(this, &Recorder::none));
    // FIXED is read-only with value 2 and LOOSE is writable with 3; SetProperty on FIXED is
    // expected to throw invalid_member.
    registerAttribute("FIXED", 2, true);
    registerAttribute("LOOSE", 3, false);
  }
  // Each member stores what it received in got, so a test compares the converted argument rather
  // than the one it passed.
  FB::Promise<unsigned long> number(unsigned long v) {
    got = variant(v);
    return FB::Promise<unsigned long>(v);
  }
  FB::Promise<std::string> text(const std::string& v) {
    got = v;
    return FB::Promise<std::string>(v);
  }
  FB::Promise<bool> flag(bool v) {
    got = v;
    return FB::Promise<bool>(v);
  }
  // The "<absent>" marker tells an empty optional apart from a present string; the trailing
  // unsigned long stays required, so one argument fails with "Argument 2 is not optional."
  FB::Promise<void> optText(const boost::optional<std::string>& v, unsigned long) {
    got = v ? variant(*v) : variant("<absent>");
    return FB::Promise<void>::resolved();
  }
  FB::Promise<VariantMap> options(unsigned long, const VariantMap& v) {
    got = v;
    return FB::Promise<VariantMap>(v);
  }
  FB::Promise<std::vector<std::string>> list(const VariantList& v) {
    got = v;
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.convert_cast<std::string>());
    return FB::Promise<std::vector<std::string>>(out);
  }
  // The cases expect a missing trailing variant to arrive as an empty variant rather than to fail.
  FB::Promise<variant> anyLast(unsigned long, const variant& v) {
    got = v;
    return FB::Promise<variant>(v);
  }
  FB::Promise<void> optAny(const boost::optional<variant>& v) {
    got = v ? *v : variant("<absent>");
    return FB::Promise<void>::resolved();
  }
  // Returns void instead of a promise, yet the binding cases still expect Invoke's promise to
  // resolve for it.
  void callback(const FB::JSObjectPtr& f) { got = f ? variant(f) : variant("<none>"); }
  FB::Promise<void> none() {
    got = "called";
    return FB::Promise<void>::resolved();
  }
  // The sentinel that failure tests check after each call to show that no member ran.
  variant got = "<not called>";
};

struct Outcome {
  bool settled = false, resolved = false;
  variant value;
  VariantMap error;
};

// The returned Outcome is a copy of the shared one when watch returns, so it shows only a
// settlement that has already happened; a promise that settles later updates the shared copy but
// not the returned one.
Outcome watch(const FB::Promise<variant>& p) {
  auto o = std::make_shared<Outcome>();
  p.done([o](const variant& v) {
    o->settled = o->resolved = true;
    o->value = v;
  });
  p.fail([o](const VariantMap& e) {
    o->settled = true;
    o->error = e;
  });
  return *o;
}

// Catches only FB::invalid_arguments thrown while f runs; any other exception propagates, and a
// normal return gives "<no failure>".
std::string failureText(const std::function<void()>& f) {
  try {
    f();
  } catch (const FB::invalid_arguments& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(KitValues, ConversionsFollowTheKitsRules) {
  struct Case {
    variant in;
    const char* to;  // "ulong", "string", "bool"
    variant want;    // empty: the conversion fails
  };
  // For example, 3.9 and -0.5 both truncate toward zero, to 3 and 0; integer -1 fails; the string
  // " 12abc" reads as 12; the string "-1" becomes 18446744073709551615; 12345678.0 prints with six
  // significant digits as "1.23457e+07".
  const Case cases[] = {
      {7, "ulong", 7UL},
      {3.9, "ulong", 3UL},
      {-0.5, "ulong", 0UL},
      {-1, "ulong", variant()},
      {-1.0, "ulong", variant()},
      {18446744073709551616.0, "ulong", variant()},
      {true, "ulong", 1UL},
      {" 12abc", "ulong", 12UL},
      {"-1", "ulong", 18446744073709551615UL},
      {"", "ulong", variant()},
      {"abc", "ulong", variant()},
      {FB::FBNull{}, "ulong", variant()},
      {12345678.0, "string", "1.23457e+07"},
      {42, "string", "42"},
      {false, "string", "false"},
      {FB::variant_detail::null{}, "string", variant()},
      {0.5, "bool", false},
      {1.5, "bool", true},
      {"Yes", "bool", true},
      {"T", "bool", true},
      {"no", "bool", false},
      {FB::FBNull{}, "bool", variant()},
  };
  for (const auto& c : cases) {
    std::string to = c.to;
    SCOPED_TRACE(c.in.get_type_name() + " to " + to);
    auto convert = [&]() -> variant {
      if (to == "ulong") return c.in.convert_cast<unsigned long>();
      if (to == "string") return c.in.convert_cast<std::string>();
      return c.in.convert_cast<bool>();
    };
    // An empty want means the conversion must throw bad_variant_cast, so no case can expect an
    // empty variant as a successful result.
    if (c.want.empty()) {
      EXPECT_THROW(convert(), FB::bad_variant_cast);
    } else {
      EXPECT_EQ(c.want, convert());
    }
  }
  // Narrowing is range-checked: 3000000000 does not fit int and -5 does not fit unsigned int,
  // while 5UL fits int.
  EXPECT_THROW(variant(3000000000UL).convert_cast<int>(), FB::bad_variant_cast);
  EXPECT_THROW(variant(1e300).convert_cast<int>(), FB::bad_variant_cast);
  EXPECT_EQ(-1, variant("-1").convert_cast<int>());
  EXPECT_EQ(-5L, variant(-5).convert_cast<long>());
  EXPECT_EQ(5UL, variant(5).convert_cast<unsigned long>());
  EXPECT_EQ(5, variant(5UL).convert_cast<int>());
  EXPECT_THROW(variant(-5L).convert_cast<unsigned int>(), FB::bad_variant_cast);
}

TEST(KitPromises, SettleOnceAndRunCallbacksOutsideTheLock) {
  FB::Deferred<int> d;
  FB::Promise<int> p = d.promise();
  std::vector<int> seen;
  // A callback that registers another one on the same promise would deadlock inside the lock.
  p.done([&](int v) {
    seen.push_back(v);
    // Registered after the promise settled, so it runs at once with 1 and adds 101.
    p.done([&](int w) { seen.push_back(w + 100); });
  });
  d.resolve(1);
  // Settling again is ignored: seen stays {1, 101} and no fail handler is ever called.
  d.resolve(2);
  d.reject({{"error", "late"}});
  EXPECT_EQ((std::vector<int>{1, 101}), seen);
  bool failed = false;
  p.fail([&](const VariantMap&) { failed = true; });
  EXPECT_FALSE(failed);
  p.done([&](int v) { seen.push_back(v); });  // settled: runs at once
  EXPECT_EQ(3u, seen.size());

  FB::Deferred<void> r;
  // The first settlement wins here as well, and a fail handler added after settlement still
  // receives the first map.
  r.reject({{"error", "first"}});
  r.resolve();
  VariantMap error;
  r.promise().fail([&](const VariantMap& e) { error = e; });
  EXPECT_EQ(variant("first"), error["error"]);
}

TEST(KitPromises, WhenAllJoinsInOrderAndRejectsOnTheFirstFailure) {
  FB::Deferred<variant> a, b;
  std::vector<variant> got;
  auto joined = FB::whenAllPromises({a.promise(), b.promise()}, [&](std::vector<variant> v) {
    got = v;
    return FB::Promise<void>::resolved();
  });
  // b settles first, yet the join waits for every input and hands the values over in list order,
  // {1, 2}.
  b.resolve(2);
  EXPECT_TRUE(joined.isPending());
  a.resolve(1);
  EXPECT_TRUE(joined.isResolved());
  EXPECT_EQ((std::vector<variant>{1, 2}), got);

  FB::Deferred<variant> c;
  bool called = false;
  // An already resolved promise next to a pending one: c's rejection rejects the join without
  // calling the function.
  auto failing = FB::whenAllPromises({c.promise(), FB::Promise<variant>(1)}, [&](std::vector<variant>) {
    called = true;
    return FB::Promise<void>::resolved();
  });
  c.reject({{"error", "read failed"}});
  EXPECT_FALSE(called);
  EXPECT_TRUE(failing.isRejected());
  // With no inputs the join resolves at once.
  EXPECT_TRUE(FB::whenAllPromises({}, [](std::vector<variant>) { return FB::Promise<int>(5); }).isResolved());
}

TEST(KitBindings, MembersReceiveConvertedArguments) {
  auto r = std::make_shared<Recorder>();
  struct Case {
    const char* method;
    VariantList args;
    variant want;
  };
  auto obj = std::make_shared<PageObject>(VariantMap{{"a", 1}});
  // For example, "7" becomes 7, FBNull and a missing argument both count as absent for optional
  // parameters, null{} passes through to optAny as a value, and "none" accepts extra arguments
  // that "number" refuses.
  const Case cases[] = {
      {"number", {"7"}, 7UL},
      {"number", {3.9}, 3UL},
      {"number", {-0.5}, 0UL},
      {"text", {12345678.0}, "1.23457e+07"},
      {"text", {true}, "true"},
      {"flag", {"Yes"}, true},
      {"flag", {"no"}, false},
      {"optText", {variant(), 1}, "<absent>"},
      {"optText", {FB::FBNull{}, 1}, "<absent>"},
      {"optText", {5, 1}, "5"},
      {"anyLast", {1}, variant()},
      {"anyLast", {1, FB::variant_detail::null{}}, FB::variant_detail::null{}},
      {"optAny", {}, "<absent>"},
      {"optAny", {FB::FBNull{}}, "<absent>"},
      {"optAny", {FB::variant_detail::null{}}, FB::variant_detail::null{}},
      {"callback", {variant()}, "<none>"},
      {"callback", {FB::FBNull{}}, "<none>"},
      {"callback", {obj}, variant(FB::JSObjectPtr(obj))},
      {"options", {1, VariantMap{{"k", "v"}}}, VariantMap{{"k", "v"}}},
      {"none", {1, "ignored", true}, "called"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    r->got = "<not called>";
    // Watched right after Invoke: these arguments need no page-object reads, so each promise is
    // expected to be settled already.
    Outcome o = watch(r->Invoke(c.method, c.args));
    EXPECT_TRUE(o.resolved);
    EXPECT_EQ(c.want, r->got);
  }
}

TEST(KitBindings, ArgumentPhaseFailuresInOrder) {
  auto r = std::make_shared<Recorder>();
  struct Case {
    const char* method;
    VariantList args;
    const char* text;
  };
  // The cases fix the order of checks, e.g. "options" given three arguments with a string first
  // reports the conversion at index 1, not the excess count; indexes count from 1.
  const Case cases[] = {
      {"number", {}, "Error: Argument 1 is not optional."},
      {"number", {1, 2}, "Too many arguments, expected 1."},
      {"options", {"x", 1, 2}, "Invalid argument conversion from std::string to unsigned long at index 1"},
      {"number", {-1}, "Invalid argument conversion from int to unsigned long at index 1"},
      {"optText", {variant()}, "Error: Argument 2 is not optional."},
      {"optText",
       {FB::variant_detail::null{}, 1},
       "Invalid argument conversion from null to "
       "boost::optional<std::string> at index 1"},
      {"options",
       {1, FB::FBNull{}},
       "Invalid argument conversion from FB::FBNull to FB::VariantMap at index 2"},
      {"options", {1}, "Error: Argument 2 is not optional."},
      {"list", {5}, "Invalid argument conversion from int to FB::VariantList at index 1"},
      {"callback",
       {FB::variant_detail::null{}},
       "Invalid argument conversion from null to FB::JSObjectPtr at index 1"},
      {"callback", {"f"}, "Invalid argument conversion from std::string to FB::JSObjectPtr at index 1"},
      {"callback",
       {FB::JSAPIPtr(r)},
       "Invalid argument conversion from FB::JSAPIPtr to FB::JSObjectPtr at index 1"},
      {"callback", {}, "Error: Argument 1 is not optional."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    r->got = "<not called>";
    EXPECT_EQ(c.text, failureText([&] { r->Invoke(c.method, c.args); }));
    // The argument phase fails before the member runs, so got keeps its sentinel.
    EXPECT_EQ(variant("<not called>"), r->got);
  }
}

TEST(KitBindings, ScriptObjectsAreReadAsynchronously) {
  auto r = std::make_shared<Recorder>();
  auto nested = std::make_shared<PageObject>(variant());
  auto opts = std::make_shared<PageObject>(VariantMap{{"k", 1}, {"inner", FB::JSObjectPtr(nested)}});
  // Watched before any read is answered, so this copy stays unsettled; got still holding the
  // sentinel shows the member waits for the object read.
  Outcome pending = watch(r->Invoke("options", {1, FB::JSObjectPtr(opts)}));
  EXPECT_EQ(variant("<not called>"), r->got);
  auto p = r->Invoke("options", {1, FB::JSObjectPtr(opts)});
  // Also answers the read still queued by the first Invoke.
  PageObject::answerAll();
  Outcome o = watch(p);
  ASSERT_TRUE(o.resolved);
  // Nested objects stay references.
  EXPECT_EQ((VariantMap{{"k", 1}, {"inner", FB::JSObjectPtr(nested)}}), r->got.cast<VariantMap>());

  auto arr = std::make_shared<PageObject>(VariantList{"a", 2});
  auto lp = r->Invoke("list", {FB::JSObjectPtr(arr)});
  PageObject::answerAll();
  Outcome lo = watch(lp);
  ASSERT_TRUE(lo.resolved);
  // The list member converts each element to a string, so 2 comes back as "2".
  EXPECT_EQ(variant(std::vector<std::string>{"a", "2"}), lo.value);

  // A read the browser cannot complete rejects with its own map; no member runs.
  r->got = "<not called>";
  auto bad = r->Invoke("list", {FB::JSObjectPtr(opts)});
  PageObject::answerAll();
  Outcome bo = watch(bad);
  EXPECT_FALSE(bo.resolved);
  EXPECT_EQ(variant("not an array"), bo.error["message"]);
  EXPECT_EQ(variant("<not called>"), r->got);
}

TEST(KitBindings, JoinDropsTheCallWhenTheObjectIsGone) {
  auto r = std::make_shared<Recorder>();
  auto opts = std::make_shared<PageObject>(VariantMap{});
  auto p = r->Invoke("options", {1, FB::JSObjectPtr(opts)});
  std::weak_ptr<Recorder> weak = r;
  // Expecting the weak pointer to expire requires the pending call to hold no strong reference to
  // the Recorder.
  r.reset();
  EXPECT_TRUE(weak.expired());
  PageObject::answerAll();
  Outcome o = watch(p);
  EXPECT_TRUE(o.settled);
  EXPECT_FALSE(o.resolved);
  // With the Recorder gone, the answered read still settles the promise, but as a rejection.
  EXPECT_EQ(variant("Command threw an exception"), o.error["error"]);
}

TEST(KitBindings, AttributesAndMembers) {
  auto r = std::make_shared<Recorder>();
  EXPECT_THROW(r->SetProperty("FIXED", 0), FB::invalid_member);
  EXPECT_EQ(variant(2), watch(r->GetProperty("FIXED")).value);
  r->SetProperty("LOOSE", 9);
  EXPECT_EQ(variant(9), watch(r->GetProperty("LOOSE")).value);
  EXPECT_THROW(r->Invoke("missing", {}), FB::invalid_member);
  // Methods are not readable as properties.
  EXPECT_THROW(r->GetProperty("number"), FB::invalid_member);
  VariantList members = r->describeMembers();
  // Ten methods and two attributes make 12 entries.
  ASSERT_EQ(12u, members.size());
  EXPECT_EQ(variant("number"), members[0].cast<VariantMap>().at("name"));
  EXPECT_EQ(variant("int"), members[10].cast<VariantMap>().at("type"));
  EXPECT_EQ(variant(true), members[10].cast<VariantMap>().at("readOnly"));
}

}  // namespace
