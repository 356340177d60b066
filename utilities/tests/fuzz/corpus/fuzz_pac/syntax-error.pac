http://example.com/
var __v = ;{
