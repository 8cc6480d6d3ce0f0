// A client of the Todo service, built on the code go generate made.
package main

import (
	"fmt"
	"os"

	"google.golang.org/grpc"

	"example.com/todo/api"
)

func main() {
	// Dialing is lazy: no server is needed to make the client.
	conn, err := grpc.Dial("localhost:50051", grpc.WithInsecure())
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer conn.Close()
	client := api.NewTodoClient(conn)
	fmt.Printf("client ready: %T\n", client)
}
