// Cryptoki exception family and attribute holders.
#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>

#include "pkcs11/Attributes.h"
#include "pkcs11/Exceptions.h"

using namespace velkor::pkcs11;

namespace {

// Every code with a class: value, class, Cryptoki name.
#define VQ_TEST_CODES(C) \
  C(0x1, CancelException, "CKR_CANCEL") \
  C(0x2, HostMemoryException, "CKR_HOST_MEMORY") \
  C(0x3, SlotIdInvalidException, "CKR_SLOT_ID_INVALID") \
  C(0x5, GeneralErrorException, "CKR_GENERAL_ERROR") \
  C(0x6, FunctionFailedException, "CKR_FUNCTION_FAILED") \
  C(0x7, ArgumentsBadException, "CKR_ARGUMENTS_BAD") \
  C(0x8, NoEventException, "CKR_NO_EVENT") \
  C(0x9, NeedToCreateThreadsException, "CKR_NEED_TO_CREATE_THREADS") \
  C(0xA, CantLockException, "CKR_CANT_LOCK") \
  C(0x10, AttributeReadOnlyException, "CKR_ATTRIBUTE_READ_ONLY") \
  C(0x11, AttributeSensitiveException, "CKR_ATTRIBUTE_SENSITIVE") \
  C(0x12, AttributeTypeInvalidException, "CKR_ATTRIBUTE_TYPE_INVALID") \
  C(0x13, AttributeValueInvalidException, "CKR_ATTRIBUTE_VALUE_INVALID") \
  C(0x20, DataInvalidException, "CKR_DATA_INVALID") \
  C(0x21, DataLenRangeException, "CKR_DATA_LEN_RANGE") \
  C(0x30, DeviceErrorException, "CKR_DEVICE_ERROR") \
  C(0x31, DeviceMemoryException, "CKR_DEVICE_MEMORY") \
  C(0x32, DeviceRemovedException, "CKR_DEVICE_REMOVED") \
  C(0x40, EncryptedDataInvalidException, "CKR_ENCRYPTED_DATA_INVALID") \
  C(0x41, EncryptedDataLenRangeException, "CKR_ENCRYPTED_DATA_LEN_RANGE") \
  C(0x50, FunctionCanceledException, "CKR_FUNCTION_CANCELED") \
  C(0x51, FunctionNotParallelException, "CKR_FUNCTION_NOT_PARALLEL") \
  C(0x54, FunctionNotSupportedException, "CKR_FUNCTION_NOT_SUPPORTED") \
  C(0x60, KeyHandleInvalidException, "CKR_KEY_HANDLE_INVALID") \
  C(0x62, KeySizeRangeException, "CKR_KEY_SIZE_RANGE") \
  C(0x63, KeyTypeInconsistentException, "CKR_KEY_TYPE_INCONSISTENT") \
  C(0x64, KeyNotNeededException, "CKR_KEY_NOT_NEEDED") \
  C(0x65, KeyChangedException, "CKR_KEY_CHANGED") \
  C(0x66, KeyNeededException, "CKR_KEY_NEEDED") \
  C(0x67, KeyIndigestibleException, "CKR_KEY_INDIGESTIBLE") \
  C(0x68, KeyFunctionNotPermittedException, "CKR_KEY_FUNCTION_NOT_PERMITTED") \
  C(0x69, KeyNotWrappableException, "CKR_KEY_NOT_WRAPPABLE") \
  C(0x6A, KeyUnextractableException, "CKR_KEY_UNEXTRACTABLE") \
  C(0x70, MechanismInvalidException, "CKR_MECHANISM_INVALID") \
  C(0x71, MechanismParamInvalidException, "CKR_MECHANISM_PARAM_INVALID") \
  C(0x82, ObjectHandleInvalidException, "CKR_OBJECT_HANDLE_INVALID") \
  C(0x90, OperationActiveException, "CKR_OPERATION_ACTIVE") \
  C(0x91, OperationNotInitializedException, "CKR_OPERATION_NOT_INITIALIZED") \
  C(0xA0, PinIncorrectException, "CKR_PIN_INCORRECT") \
  C(0xA1, PinInvalidException, "CKR_PIN_INVALID") \
  C(0xA2, PinLenRangeException, "CKR_PIN_LEN_RANGE") \
  C(0xA3, PinExpiredException, "CKR_PIN_EXPIRED") \
  C(0xA4, PinLockedException, "CKR_PIN_LOCKED") \
  C(0xB0, SessionClosedException, "CKR_SESSION_CLOSED") \
  C(0xB1, SessionCountException, "CKR_SESSION_COUNT") \
  C(0xB3, SessionHandleInvalidException, "CKR_SESSION_HANDLE_INVALID") \
  C(0xB4, SessionParallelNotSupportedException, "CKR_SESSION_PARALLEL_NOT_SUPPORTED") \
  C(0xB5, SessionReadOnlyException, "CKR_SESSION_READ_ONLY") \
  C(0xB6, SessionExistsException, "CKR_SESSION_EXISTS") \
  C(0xB7, SessionReadOnlyExistsException, "CKR_SESSION_READ_ONLY_EXISTS") \
  C(0xB8, SessionReadWriteSoExistsException, "CKR_SESSION_READ_WRITE_SO_EXISTS") \
  C(0xC0, SignatureInvalidException, "CKR_SIGNATURE_INVALID") \
  C(0xC1, SignatureLenRangeException, "CKR_SIGNATURE_LEN_RANGE") \
  C(0xD0, TemplateIncompleteException, "CKR_TEMPLATE_INCOMPLETE") \
  C(0xD1, TemplateInconsistentException, "CKR_TEMPLATE_INCONSISTENT") \
  C(0xE0, TokenNotPresentException, "CKR_TOKEN_NOT_PRESENT") \
  C(0xE1, TokenNotRecognizedException, "CKR_TOKEN_NOT_RECOGNIZED") \
  C(0xE2, TokenWriteProtectedException, "CKR_TOKEN_WRITE_PROTECTED") \
  C(0xF0, UnwrappingKeyHandleInvalidException, "CKR_UNWRAPPING_KEY_HANDLE_INVALID") \
  C(0xF1, UnwrappingKeySizeRangeException, "CKR_UNWRAPPING_KEY_SIZE_RANGE") \
  C(0xF2, UnwrappingKeyTypeInconsistentException, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT") \
  C(0x100, UserAlreadyLoggedInException, "CKR_USER_ALREADY_LOGGED_IN") \
  C(0x101, UserNotLoggedInException, "CKR_USER_NOT_LOGGED_IN") \
  C(0x102, UserPinNotInitializedException, "CKR_USER_PIN_NOT_INITIALIZED") \
  C(0x103, UserTypeInvalidException, "CKR_USER_TYPE_INVALID") \
  C(0x104, UserAnotherAlreadyLoggedInException, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN") \
  C(0x105, UserTooManyTypesException, "CKR_USER_TOO_MANY_TYPES") \
  C(0x110, WrappedKeyInvalidException, "CKR_WRAPPED_KEY_INVALID") \
  C(0x112, WrappedKeyLenRangeException, "CKR_WRAPPED_KEY_LEN_RANGE") \
  C(0x113, WrappingKeyHandleInvalidException, "CKR_WRAPPING_KEY_HANDLE_INVALID") \
  C(0x114, WrappingKeySizeRangeException, "CKR_WRAPPING_KEY_SIZE_RANGE") \
  C(0x115, WrappingKeyTypeInconsistentException, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT") \
  C(0x120, RandomSeedNotSupportedException, "CKR_RANDOM_SEED_NOT_SUPPORTED") \
  C(0x121, RandomNoRngException, "CKR_RANDOM_NO_RNG") \
  C(0x130, DomainParamsInvalidException, "CKR_DOMAIN_PARAMS_INVALID") \
  C(0x150, BufferTooSmallException, "CKR_BUFFER_TOO_SMALL") \
  C(0x160, SavedStateInvalidException, "CKR_SAVED_STATE_INVALID") \
  C(0x170, InformationSensitiveException, "CKR_INFORMATION_SENSITIVE") \
  C(0x180, StateUnsaveableException, "CKR_STATE_UNSAVEABLE") \
  C(0x190, CryptokiNotInitializedException, "CKR_CRYPTOKI_NOT_INITIALIZED") \
  C(0x191, CryptokiAlreadyInitializedException, "CKR_CRYPTOKI_ALREADY_INITIALIZED") \
  C(0x1A0, MutexBadException, "CKR_MUTEX_BAD") \
  C(0x1A1, MutexNotLockedException, "CKR_MUTEX_NOT_LOCKED") \
  C(0x1B0, NewPinModeException, "CKR_NEW_PIN_MODE") \
  C(0x1B1, NextOtpException, "CKR_NEXT_OTP") \
  C(0x200, FunctionRejectedException, "CKR_FUNCTION_REJECTED")

// Calls emit with one code and requires exactly class E, checked with typeid so a subclass does
// not pass. The message must be "PKCS11: " followed by the Cryptoki name; a return from emit, or
// any other std::exception, fails.
template <class E>
void expectEmits(CK_RV rv, const char* name) {
  SCOPED_TRACE(name);
  try {
    Pkcs11Exception::emit(rv);
    FAIL() << "emit returned";
  } catch (const E& e) {
    EXPECT_EQ(typeid(e), typeid(E));
    EXPECT_EQ(std::string("PKCS11: ") + name, e.what());
  } catch (const std::exception& e) {
    FAIL() << "wrong class for " << name << ": " << e.what();
  }
}

// The list expands to one expectEmits call per row. The count must then equal the expected number
// of rows, which catches rows that were dropped.
TEST(Pkcs11Exceptions, EveryCodeThrowsItsOwnClass) {
  int count = 0;
#define VQ_TEST_EXPECT(value, cls, name) \
  expectEmits<cls>(value, name);         \
  ++count;
  // Each row expands to a typed call followed by an increment of count.
  VQ_TEST_CODES(VQ_TEST_EXPECT)
#undef VQ_TEST_EXPECT
  EXPECT_EQ(86, count);
}

TEST(Pkcs11Exceptions, CodesWithoutClassAreUnknown) {
  // These values are zero, gaps between the listed codes, values from 0x80000000 upward, and all
  // ones. Each must give the generic exception with the unknown-error text.
  for (CK_RV rv : {CK_RV(0), CK_RV(0x4), CK_RV(0x1B), CK_RV(0x140), CK_RV(0x1B8), CK_RV(0x201),
                   CK_RV(0x80000000), CK_RV(0x80000001), ~CK_RV(0)}) {
    SCOPED_TRACE(rv);
    try {
      Pkcs11Exception::emit(rv);
      FAIL();
    } catch (const Pkcs11Exception& e) {
      EXPECT_STREQ("PKCS11: unknown error", e.what());
    }
  }
}

TEST(Pkcs11Exceptions, FamilyIsCatchableAsBaseAndStd) {
  // 0xA0 and 0xA4 are codes from the list; here they are caught as the base class and as
  // std::exception.
  EXPECT_THROW(Pkcs11Exception::emit(0xA0), Pkcs11Exception);
  EXPECT_THROW(Pkcs11Exception::emit(0xA4), std::exception);
  // The message carries the attribute type as a decimal number.
  EXPECT_STREQ("Wrong PKCS11 attribute type: 289",
               WrongAttributeTypeException(static_cast<AttributeType>(289)).what());
  EXPECT_STREQ("Wrong PKCS11 attribute length", WrongAttributeLengthException().what());
}

// ---- attributes

CK_ATTRIBUTE entry(CK_ULONG type, CK_ULONG length) { return {type, nullptr, length}; }

// create picks the holder from the type and checks the length against it. Types holding a CK_ULONG
// need 8 bytes and flags such as CKA_TOKEN need 1, while byte and string types take any length,
// including 0. So CKA_CLASS with length 4 and CKA_TOKEN with length 8 both throw.
TEST(Pkcs11Attributes, CreateChoosesHolderAndChecksLength) {
  struct Case {
    CK_ULONG type;
    CK_ULONG length;
    bool ok;
  } cases[] = {
      {CKA_CLASS, 8, true},          {CKA_CLASS, 4, false},        {CKA_KEY_TYPE, 1, false},
      {CKA_CERTIFICATE_CATEGORY, 8, true},
      {CKA_TOKEN, 1, true},          {CKA_TOKEN, 8, false},        {CKA_MODIFIABLE, 0, false},
      {CKA_LABEL, 0, true},          {CKA_LABEL, 300, true},       {CKA_APPLICATION, 5, true},
      {CKA_VALUE, 0, true},          {CKA_COEFFICIENT, 1024, true}, {CKA_ID, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    if (!c.ok) {
      EXPECT_THROW(Attribute::create(entry(c.type, c.length)), WrongAttributeLengthException);
      continue;
    }
    auto a = Attribute::create(entry(c.type, c.length));
    // A created holder reports exactly the requested type and length.
    EXPECT_EQ(c.type, static_cast<CK_ULONG>(a->type()));
    EXPECT_EQ(c.length, a->valueLen());
    // A created holder's storage is zero-filled for the requested length.
    if (c.length > 0) {
      auto* p = static_cast<const unsigned char*>(a->valuePtr());
      for (CK_ULONG i = 0; i < c.length; ++i) ASSERT_EQ(0, p[i]);
    }
  }
}

TEST(Pkcs11Attributes, TypesWithoutHolderAreRejected) {
  // None of these types has a holder. Each must give the type exception, with the type in decimal
  // in its message.
  for (CK_ULONG type : {CK_ULONG(CKA_START_DATE), CK_ULONG(CKA_MODULUS_BITS), CK_ULONG(289),
                        CK_ULONG(0x80000001)}) {
    try {
      Attribute::create(entry(type, 8));
      FAIL();
    } catch (const WrongAttributeTypeException& e) {
      EXPECT_EQ("Wrong PKCS11 attribute type: " + std::to_string(type), e.what());
    }
  }
}

TEST(Pkcs11Attributes, AllListedTypesHaveHolders) {
  // These are the types that must have a holder. Types 0, 128, 135 and 256 are created with 8
  // bytes and the variable-length ones with 7; the rest are flags and get 1.
  const CK_ULONG holders[] = {0,   1,   2,   3,   16,  17,  18,  128, 129, 130, 134, 135, 138, 139,
                              144, 256, 257, 258, 259, 260, 261, 262, 263, 264, 265, 266, 267, 268,
                              288, 290, 291, 292, 293, 294, 295, 296, 354, 355, 356, 357, 368};
  ASSERT_EQ(41u, std::size(holders));
  for (CK_ULONG type : holders) {
    SCOPED_TRACE(type);
    const bool enumType = type == 0 || type == 128 || type == 135 || type == 256;
    const bool varying = type == 3 || type == 16 || (type >= 17 && type <= 18) || type == 129 ||
                         type == 130 || (type >= 138 && type <= 144) || type == 257 || type == 258 ||
                         (type >= 288 && type <= 296);
    // For example, type 1 is neither of these, so it is created with length 1 and length 7 must
    // then throw. Type 3 is variable, so length 7 is accepted and no rejection is checked.
    const CK_ULONG length = enumType ? 8 : varying ? 7 : 1;
    EXPECT_EQ(type, static_cast<CK_ULONG>(Attribute::create(entry(type, length))->type()));
    if (!varying) {
      EXPECT_THROW(Attribute::create(entry(type, 7)), WrongAttributeLengthException);
    }
  }
}

TEST(Pkcs11Attributes, HoldersExposeValueStorage) {
  // A class holder stores the raw CK_ULONG, 8 bytes here, in the form a module reads it.
  Attr<AttributeType::Class> cls(ObjectClass::PrivateKey);
  EXPECT_EQ(8u, cls.valueLen());
  CK_ULONG raw;
  std::memcpy(&raw, cls.valuePtr(), sizeof raw);
  EXPECT_EQ(CKO_PRIVATE_KEY, raw);

  // A flag holder stores a single CK_BBOOL.
  Attr<AttributeType::Token> yes(true);
  EXPECT_EQ(1u, yes.valueLen());
  EXPECT_EQ(CK_TRUE, *static_cast<CK_BBOOL*>(yes.valuePtr()));

  // A label holder stores the string's bytes without a terminator, so "abc" has length 3.
  Attr<AttributeType::Label> label(std::string("abc"));
  EXPECT_EQ(3u, label.valueLen());
  EXPECT_EQ(0, std::memcmp("abc", label.valuePtr(), 3));

  // clone gives an equal holder that has its own storage.
  auto copy = label.clone();
  EXPECT_TRUE(copy->equal(label));
  EXPECT_NE(copy->valuePtr(), label.valuePtr());
}

TEST(Pkcs11Attributes, EqualComparesTypeAndValue) {
  const std::vector<unsigned char> bytes{1, 2, 3};
  // equal needs the same type and the same bytes. The same bytes under Subject, or a shorter ID,
  // compare unequal.
  Attr<AttributeType::Id> id(bytes), sameId(bytes), otherId(std::vector<unsigned char>{1, 2});
  Attr<AttributeType::Subject> subject(bytes);
  EXPECT_TRUE(id.equal(sameId));
  EXPECT_FALSE(id.equal(otherId));
  EXPECT_FALSE(id.equal(subject));
  // Different flag types differ even with the same value, the same type with different values
  // differs, and key-type holders compare by value.
  EXPECT_FALSE(Attr<AttributeType::Token>(true).equal(Attr<AttributeType::Private>(true)));
  EXPECT_FALSE(Attr<AttributeType::Token>(true).equal(Attr<AttributeType::Token>(false)));
  EXPECT_TRUE(Attr<AttributeType::KeyType>(KeyType::Ec).equal(Attr<AttributeType::KeyType>(KeyType::Ec)));
}

TEST(Pkcs11Attributes, TemplateOrdersByTypeAndKeepsFirst) {
  Template t;
  // Added out of order with a duplicate Token. The template keeps entries sorted by type (Class,
  // Token, then Id) and keeps the first Token, which is true.
  t.emplaceAttributes(Attr<AttributeType::Id>(std::vector<unsigned char>{9}),
                      Attr<AttributeType::Class>(ObjectClass::Certificate),
                      Attr<AttributeType::Token>(true), Attr<AttributeType::Token>(false));
  auto raw = t.rawAttributes();
  ASSERT_EQ(3u, raw.size());
  EXPECT_EQ(CKA_CLASS, raw[0].type);
  EXPECT_EQ(CKA_TOKEN, raw[1].type);
  EXPECT_EQ(CKA_ID, raw[2].type);
  EXPECT_EQ(CK_TRUE, *static_cast<CK_BBOOL*>(raw[1].pValue));
  // rawAttributes points at the holder's own storage, not at a copy.
  EXPECT_EQ(t.attribute(AttributeType::Id)->valuePtr(), raw[2].pValue);
  EXPECT_EQ(nullptr, t.attribute(AttributeType::Label));

  // The uninitialised Label is placed by type, between Token and Id, and the duplicate Token is
  // ignored. A 4-byte key type and a type without a holder throw, which leaves four entries.
  t.addUninitializedAttribute(entry(CKA_LABEL, 4));
  t.addUninitializedAttribute(entry(CKA_TOKEN, 1));  // already held: the true value stays
  EXPECT_THROW(t.addUninitializedAttribute(entry(CKA_KEY_TYPE, 4)), WrongAttributeLengthException);
  EXPECT_THROW(t.addUninitializedAttribute(entry(CKA_START_DATE, 8)), WrongAttributeTypeException);
  raw = t.rawAttributes();
  ASSERT_EQ(4u, raw.size());
  EXPECT_EQ(CKA_LABEL, raw[2].type);
  EXPECT_EQ(4u, raw[2].ulValueLen);
  // The Token holder still has the value that was given first.
  EXPECT_TRUE(dynamic_cast<Attr<AttributeType::Token>*>(t.attribute(AttributeType::Token))->value());
}

}  // namespace
