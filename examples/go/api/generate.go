// Package api holds the Go code that drevik generates from service.proto.
package api

//go:generate drevik
