/*
 * Builds the one fixed argument list that protoc is given.
 */
#include "protoc/protoc.h"

namespace drevik::protoc {

std::vector<std::string> protocArguments() {
  return {"-I", ".:${GOPATH}/src", "--go_out=.", "--go-grpc_out=.", "service.proto"};
}

}  // namespace drevik::protoc
