/*
 * Expands the VQ_PKCS11_RETURN_CODES list twice. Here it yields one Pkcs11Exception subclass per
 * Cryptoki return code; in Exceptions.cpp it yields a table indexed by CK_RV, which emit() uses to
 * throw the matching subclass. Adding a code needs only a new X line. Its value must equal the
 * cryptoki constant, which the table builder checks with static_assert, and must be at most 0x200,
 * the table's last index. Two further classes report malformed attribute entries met by
 * Attribute::create.
 */
#pragma once
// One exception class per Cryptoki return code, so callers catch exactly the
// conditions they handle and let the rest travel as Pkcs11Exception.

#include <exception>
#include <string>

#include "vqpkcs11/cryptoki.h"

namespace velkor {
namespace pkcs11 {

// Opaque declaration with the same fixed underlying type as in Attributes.h, which includes this
// header; it lets WrongAttributeTypeException take an AttributeType without a circular include.
enum class AttributeType : CK_ULONG;

// Base of every class here, so catching it catches any code emit() throws, including unmapped
// ones. For example, emit(0xA0) throws PinIncorrectException, while 0x4 (a gap in the list) and
// 0x201 (past the table) both throw the unknown-error class whose what() is "PKCS11: unknown
// error".
class Pkcs11Exception : public std::exception {
 public:
  // Throws the class registered for `rv`; any other value, CKR_OK included,
  // throws the family's unknown-error class.
  [[noreturn]] static void emit(CK_RV rv);
};

// X(class, return code name, value)
#define VQ_PKCS11_RETURN_CODES(X) \
  X(CancelException, CKR_CANCEL, 0x1) \
  X(HostMemoryException, CKR_HOST_MEMORY, 0x2) \
  X(SlotIdInvalidException, CKR_SLOT_ID_INVALID, 0x3) \
  X(GeneralErrorException, CKR_GENERAL_ERROR, 0x5) \
  X(FunctionFailedException, CKR_FUNCTION_FAILED, 0x6) \
  X(ArgumentsBadException, CKR_ARGUMENTS_BAD, 0x7) \
  X(NoEventException, CKR_NO_EVENT, 0x8) \
  X(NeedToCreateThreadsException, CKR_NEED_TO_CREATE_THREADS, 0x9) \
  X(CantLockException, CKR_CANT_LOCK, 0xA) \
  X(AttributeReadOnlyException, CKR_ATTRIBUTE_READ_ONLY, 0x10) \
  X(AttributeSensitiveException, CKR_ATTRIBUTE_SENSITIVE, 0x11) \
  X(AttributeTypeInvalidException, CKR_ATTRIBUTE_TYPE_INVALID, 0x12) \
  X(AttributeValueInvalidException, CKR_ATTRIBUTE_VALUE_INVALID, 0x13) \
  X(DataInvalidException, CKR_DATA_INVALID, 0x20) \
  X(DataLenRangeException, CKR_DATA_LEN_RANGE, 0x21) \
  X(DeviceErrorException, CKR_DEVICE_ERROR, 0x30) \
  X(DeviceMemoryException, CKR_DEVICE_MEMORY, 0x31) \
  X(DeviceRemovedException, CKR_DEVICE_REMOVED, 0x32) \
  X(EncryptedDataInvalidException, CKR_ENCRYPTED_DATA_INVALID, 0x40) \
  X(EncryptedDataLenRangeException, CKR_ENCRYPTED_DATA_LEN_RANGE, 0x41) \
  X(FunctionCanceledException, CKR_FUNCTION_CANCELED, 0x50) \
  X(FunctionNotParallelException, CKR_FUNCTION_NOT_PARALLEL, 0x51) \
  X(FunctionNotSupportedException, CKR_FUNCTION_NOT_SUPPORTED, 0x54) \
  X(KeyHandleInvalidException, CKR_KEY_HANDLE_INVALID, 0x60) \
  X(KeySizeRangeException, CKR_KEY_SIZE_RANGE, 0x62) \
  X(KeyTypeInconsistentException, CKR_KEY_TYPE_INCONSISTENT, 0x63) \
  X(KeyNotNeededException, CKR_KEY_NOT_NEEDED, 0x64) \
  X(KeyChangedException, CKR_KEY_CHANGED, 0x65) \
  X(KeyNeededException, CKR_KEY_NEEDED, 0x66) \
  X(KeyIndigestibleException, CKR_KEY_INDIGESTIBLE, 0x67) \
  X(KeyFunctionNotPermittedException, CKR_KEY_FUNCTION_NOT_PERMITTED, 0x68) \
  X(KeyNotWrappableException, CKR_KEY_NOT_WRAPPABLE, 0x69) \
  X(KeyUnextractableException, CKR_KEY_UNEXTRACTABLE, 0x6A) \
  X(MechanismInvalidException, CKR_MECHANISM_INVALID, 0x70) \
  X(MechanismParamInvalidException, CKR_MECHANISM_PARAM_INVALID, 0x71) \
  X(ObjectHandleInvalidException, CKR_OBJECT_HANDLE_INVALID, 0x82) \
  X(OperationActiveException, CKR_OPERATION_ACTIVE, 0x90) \
  X(OperationNotInitializedException, CKR_OPERATION_NOT_INITIALIZED, 0x91) \
  X(PinIncorrectException, CKR_PIN_INCORRECT, 0xA0) \
  X(PinInvalidException, CKR_PIN_INVALID, 0xA1) \
  X(PinLenRangeException, CKR_PIN_LEN_RANGE, 0xA2) \
  X(PinExpiredException, CKR_PIN_EXPIRED, 0xA3) \
  X(PinLockedException, CKR_PIN_LOCKED, 0xA4) \
  X(SessionClosedException, CKR_SESSION_CLOSED, 0xB0) \
  X(SessionCountException, CKR_SESSION_COUNT, 0xB1) \
  X(SessionHandleInvalidException, CKR_SESSION_HANDLE_INVALID, 0xB3) \
  X(SessionParallelNotSupportedException, CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0xB4) \
  X(SessionReadOnlyException, CKR_SESSION_READ_ONLY, 0xB5) \
  X(SessionExistsException, CKR_SESSION_EXISTS, 0xB6) \
  X(SessionReadOnlyExistsException, CKR_SESSION_READ_ONLY_EXISTS, 0xB7) \
  X(SessionReadWriteSoExistsException, CKR_SESSION_READ_WRITE_SO_EXISTS, 0xB8) \
  X(SignatureInvalidException, CKR_SIGNATURE_INVALID, 0xC0) \
  X(SignatureLenRangeException, CKR_SIGNATURE_LEN_RANGE, 0xC1) \
  X(TemplateIncompleteException, CKR_TEMPLATE_INCOMPLETE, 0xD0) \
  X(TemplateInconsistentException, CKR_TEMPLATE_INCONSISTENT, 0xD1) \
  X(TokenNotPresentException, CKR_TOKEN_NOT_PRESENT, 0xE0) \
  X(TokenNotRecognizedException, CKR_TOKEN_NOT_RECOGNIZED, 0xE1) \
  X(TokenWriteProtectedException, CKR_TOKEN_WRITE_PROTECTED, 0xE2) \
  X(UnwrappingKeyHandleInvalidException, CKR_UNWRAPPING_KEY_HANDLE_INVALID, 0xF0) \
  X(UnwrappingKeySizeRangeException, CKR_UNWRAPPING_KEY_SIZE_RANGE, 0xF1) \
  X(UnwrappingKeyTypeInconsistentException, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, 0xF2) \
  X(UserAlreadyLoggedInException, CKR_USER_ALREADY_LOGGED_IN, 0x100) \
  X(UserNotLoggedInException, CKR_USER_NOT_LOGGED_IN, 0x101) \
  X(UserPinNotInitializedException, CKR_USER_PIN_NOT_INITIALIZED, 0x102) \
  X(UserTypeInvalidException, CKR_USER_TYPE_INVALID, 0x103) \
  X(UserAnotherAlreadyLoggedInException, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, 0x104) \
  X(UserTooManyTypesException, CKR_USER_TOO_MANY_TYPES, 0x105) \
  X(WrappedKeyInvalidException, CKR_WRAPPED_KEY_INVALID, 0x110) \
  X(WrappedKeyLenRangeException, CKR_WRAPPED_KEY_LEN_RANGE, 0x112) \
  X(WrappingKeyHandleInvalidException, CKR_WRAPPING_KEY_HANDLE_INVALID, 0x113) \
  X(WrappingKeySizeRangeException, CKR_WRAPPING_KEY_SIZE_RANGE, 0x114) \
  X(WrappingKeyTypeInconsistentException, CKR_WRAPPING_KEY_TYPE_INCONSISTENT, 0x115) \
  X(RandomSeedNotSupportedException, CKR_RANDOM_SEED_NOT_SUPPORTED, 0x120) \
  X(RandomNoRngException, CKR_RANDOM_NO_RNG, 0x121) \
  X(DomainParamsInvalidException, CKR_DOMAIN_PARAMS_INVALID, 0x130) \
  X(BufferTooSmallException, CKR_BUFFER_TOO_SMALL, 0x150) \
  X(SavedStateInvalidException, CKR_SAVED_STATE_INVALID, 0x160) \
  X(InformationSensitiveException, CKR_INFORMATION_SENSITIVE, 0x170) \
  X(StateUnsaveableException, CKR_STATE_UNSAVEABLE, 0x180) \
  X(CryptokiNotInitializedException, CKR_CRYPTOKI_NOT_INITIALIZED, 0x190) \
  X(CryptokiAlreadyInitializedException, CKR_CRYPTOKI_ALREADY_INITIALIZED, 0x191) \
  X(MutexBadException, CKR_MUTEX_BAD, 0x1A0) \
  X(MutexNotLockedException, CKR_MUTEX_NOT_LOCKED, 0x1A1) \
  X(NewPinModeException, CKR_NEW_PIN_MODE, 0x1B0) \
  X(NextOtpException, CKR_NEXT_OTP, 0x1B1) \
  X(FunctionRejectedException, CKR_FUNCTION_REJECTED, 0x200)

// Stringizes the return-code name into the message, so CKR_PIN_INCORRECT's class reports "PKCS11:
// CKR_PIN_INCORRECT"; the text is a string literal, so what() allocates nothing.
#define VQ_PKCS11_DECLARE_EXCEPTION(cls, name, value)               \
  class cls : public Pkcs11Exception {                              \
   public:                                                          \
    const char* what() const noexcept override { return "PKCS11: " #name; } \
  };
// Defines each listed class. They carry no state and are default-constructible, which the table's
// throwAs<cls> relies on to throw one with no arguments.
VQ_PKCS11_RETURN_CODES(VQ_PKCS11_DECLARE_EXCEPTION)
#undef VQ_PKCS11_DECLARE_EXCEPTION

class WrongAttributeTypeException : public Pkcs11Exception {
 public:
  // Thrown by Attribute::create for a type outside VQ_PKCS11_ATTRIBUTES; the message gives the
  // number in decimal, so type 0x1234 reads "Wrong PKCS11 attribute type: 4660".
  explicit WrongAttributeTypeException(AttributeType type);
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  // Owned text, so the pointer returned by what() lives as long as the exception.
  std::string m_message;
};

// Thrown by Attribute::create when an Enum entry's ulValueLen differs from sizeof(CK_ULONG) or a
// Bool entry's differs from sizeof(CK_BBOOL); string and buffer entries accept any length.
class WrongAttributeLengthException : public Pkcs11Exception {
 public:
  const char* what() const noexcept override { return "Wrong PKCS11 attribute length"; }
};

}  // namespace pkcs11
}  // namespace velkor
