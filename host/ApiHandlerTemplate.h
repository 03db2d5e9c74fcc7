/*
 * Serves the two Thrift processors of the native-messaging host, each on its own std::async thread
 * reading and writing its own multiplexer transport, while run() keeps the calling thread in the
 * multiplexer's loop. The helper's members are initialised in declaration order: the multiplexer
 * first, then the services, then the processors that hold them. Whether the loop ends normally or
 * by an exception, the event service is stopped before either task is awaited, so neither thread
 * outlives run().
 */
#pragma once
// Serves ApiService on channel 0 and EventService on channel 1 of the native-messaging
// channel, one thread per channel, while the calling thread reads stdin.

#include <future>
#include <memory>

#include <thrift/transport/TTransportException.h>

#include "ApiProtocol.h"
#include "ApiService.h"
#include "ApiServiceTemplate.h"
#include "EventService.h"
#include "EventServiceTemplate.h"
#include "Log.h"
#include "Transport.h"

struct ApiHandlerHelper {
  using ApiService = ApiServiceTemplate<ApiServiceHelper>;
  using EventService = EventServiceTemplate<EventServiceHelper>;

  // The handshake happens here, before any processor exists.
  ApiHandlerHelper(std::shared_ptr<ApiService> apiService, std::shared_ptr<EventService> eventService)
      : m_multiplexer(&NmConnection::instance(), ApiTransportMultiplexer::noVersionCheck),
        m_apiService(std::move(apiService)),
        m_eventService(std::move(eventService)),
        m_apiProcessor(m_apiService),
        m_eventProcessor(m_eventService) {}

  ApiTransportMultiplexer m_multiplexer;
  std::shared_ptr<ApiService> m_apiService;
  std::shared_ptr<EventService> m_eventService;
  api::ApiServiceProcessorT<ApiJsonProtocol> m_apiProcessor;
  api::EventServiceProcessorT<ApiJsonProtocol> m_eventProcessor;
};

template <class Helper>
class ApiHandlerTemplate : public Helper {
 public:
  using Helper::Helper;

  ExtensionPaths extensionPaths() const { return this->m_multiplexer.extensionPaths(); }

  void run() {
    auto apiTask = startTask(this->m_multiplexer.mainTransport(), this->m_apiProcessor);
    auto eventTask = startTask(this->m_multiplexer.eventTransport(), this->m_eventProcessor);
    try {
      this->m_multiplexer.run();
    } catch (...) {
      this->m_eventService->stop();
      apiTask.wait();
      eventTask.wait();
      throw;
    }
    this->m_eventService->stop();
    // collect logs a task's exception instead of throwing, so a failed API task still lets the
    // event task be collected.
    collect(apiTask);
    collect(eventTask);
  }

 private:
  template <class Processor>
  static std::future<void> startTask(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                                     Processor& processor) {
    // The processor is captured by reference; it stays valid because run() waits for both tasks on
    // every path before returning.
    return std::async(std::launch::async, [transport = std::move(transport), &processor] {
      using apache::thrift::transport::TTransportException;
      auto protocol = std::make_shared<ApiJsonProtocol>(transport);
      try {
        // Each call handles one request, reading it and writing the reply on the same protocol
        // object, until process returns false.
        while (processor.process(protocol, protocol, nullptr)) {
        }
      } catch (const TTransportException& e) {
        // End of file is the normal end of a channel; any other transport error leaves through the
        // future.
        if (e.getType() != TTransportException::END_OF_FILE) throw;
      }
    });
  }

  static void collect(std::future<void>& task) {
    try {
      task.get();
    } catch (const std::exception& e) {
      VQ_LOG(error) << e.what();
    }
  }
};
